#include "shell/bridge_protocol.h"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "shell/bridge_script.h"
#include "support/expect_ok.h"

namespace orlenta::shell {
namespace {

TEST(ParseCallMessageTest, TakesANameAndAnArgumentList) {
  auto call = ParseCallMessage(R"({"name":"CheckRemote","args":["https://x.test","m"]})");
  ASSERT_OK(call);
  EXPECT_EQ(call->Name, "CheckRemote");
  EXPECT_EQ(boost::json::serialize(call->Args), R"(["https://x.test","m"])");

  auto bare = ParseCallMessage(R"({"name":"Status"})");
  ASSERT_OK(bare);
  EXPECT_TRUE(bare->Args.empty());

  for (const char* bad : {"", "not json", "[]", R"({"args":[]})", R"({"name":5})",
                          R"({"name":"Stop","args":{}})", R"({"name":"Stop","args":"x"})"}) {
    EXPECT_FALSE(ParseCallMessage(bad).has_value()) << bad;
  }
}

TEST(ReplyEnvelopeTest, CarriesTheValueOrTheErrorText) {
  EXPECT_EQ(ReplyEnvelope(boost::json::value(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(ReplyEnvelope(boost::json::parse(R"({"b":1,"a":[]})")),
            R"({"ok":true,"value":{"b":1,"a":[]}})");
  EXPECT_EQ(ReplyEnvelope(std::unexpected(base::Error("瓦片尚未加载完成"))),
            R"({"ok":false,"error":"瓦片尚未加载完成"})");
  // A raw byte from a child process's output must not break the answer.
  EXPECT_EQ(ReplyEnvelope(std::unexpected(base::Error("bad \xff byte"))),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(EventBatchScriptTest, DeliversTheEventsInOrderToTheBridge) {
  std::vector<QueuedEvent> events = {{"log:new", R"({"seq":1})"},
                                     {"status:change", R"({"running":true})"}};
  EXPECT_EQ(EventBatchScript(events),
            R"((function(b){if(b&&b.__deliver)b.__deliver([["log:new",{"seq":1}],)"
            R"(["status:change",{"running":true}]]);})(window.orlentaBridge);)");
}

TEST(BridgeScriptTest, CarriesTheSettingsAndTheChannel) {
  std::string script = BridgeScript({{"defaultRemoteUrl", "https://remote.example.test"}});
  EXPECT_NE(script.find("function installBridge(channelName, settings)"), std::string::npos);
  EXPECT_NE(script.find(
                R"(installBridge("orlenta", {"defaultRemoteUrl":"https://remote.example.test"});)"),
            std::string::npos);
}

}  // namespace
}  // namespace orlenta::shell
