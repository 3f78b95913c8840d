#include "app/bindings.h"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "app/file_url.h"
#include "app/records.h"
#include "support/expect_ok.h"

namespace orlenta::app {
namespace {

namespace json = boost::json;

class BindingsTest : public ::testing::Test {
 protected:
  // Must stay above table_: members are set up in the order they are declared, and the table is
  // built from this object. They are destroyed in reverse, so the table goes before the app it was
  // built on.
  std::unique_ptr<App> app_ = App::NewApp(config::DefaultDeploySettings());
  BindingTable table_ = NewBindingTable(*app_);

  // The arguments have to be the text of a JSON array, even for none ("[]"); other JSON makes
  // as_array() throw.
  base::Result<json::value> Call(std::string_view name, std::string_view args) {
    return table_.Call(name, json::parse(args).as_array());
  }
};

TEST_F(BindingsTest, BindsEveryOperation) {
  // The whole list in sorted order, so an operation added to or dropped from the table has to be
  // changed here too.
  std::vector<std::string> expected = {
      "ApplyRemote",      "CheckRemote", "ClearOverlay", "GetLogs",
      "ImportMapPackage", "OpenDataDir", "OpenExternal", "OverlayInfo",
      "OverlayTiles",     "PreviewMaps", "RemoteMaps",   "Start",
      "Status",           "Stop",        "TileInfo",     "WatchTraffic"};
  EXPECT_EQ(table_.Names(), expected);
}

TEST_F(BindingsTest, GetLogsIsAListInKeyOrder) {
  auto empty = Call("GetLogs", "[]");
  ASSERT_OK(empty);
  EXPECT_EQ(json::serialize(*empty), "[]");

  app_->logs()->Log("warn", "100% \"quoted\"");
  auto one = Call("GetLogs", "[]");
  ASSERT_OK(one);
  std::string text = json::serialize(*one);
  EXPECT_TRUE(text.starts_with(R"([{"seq":1,"time":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","level":"warn","message":"100% \"quoted\""}])")) << text;
}

TEST_F(BindingsTest, OperationsWithoutAResultAnswerNull) {
  for (const char* call : {"OpenExternal", "OpenDataDir"}) {
    auto result = Call(call, std::string_view(call) == "OpenExternal" ? R"([""])" : "[]");
    ASSERT_OK(result) << call;
    EXPECT_TRUE(result->is_null()) << call;
  }
}

TEST_F(BindingsTest, UnfitCallsAreRejectedWithAClearText) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Names are case-sensitive, and a wrong count is reported before any type. 1.5 is a JSON number
  // but no integer; 31 and -1 pass the type check and fail on the range 0 to 30.
  const std::vector<Case> cases = {
      {"NoSuchOperation", "[]", "未知操作：NoSuchOperation"},
      {"getLogs", "[]", "未知操作：getLogs"},
      {"GetLogs", "[1]", "操作 GetLogs 需要 0 个参数，收到 1 个"},
      {"OpenExternal", "[]", "操作 OpenExternal 需要 1 个参数，收到 0 个"},
      {"OpenExternal", "[5]", "操作 OpenExternal 的第 1 个参数应为字符串，收到数字"},
      {"OpenExternal", "[null]", "操作 OpenExternal 的第 1 个参数应为字符串，收到空值"},
      {"CheckRemote", R"(["https://x.test", {}])",
       "操作 CheckRemote 的第 2 个参数应为字符串，收到对象"},
      {"ApplyRemote", R"(["https://x.test", "m", "true"])",
       "操作 ApplyRemote 的第 3 个参数应为布尔值，收到字符串"},
      {"ApplyRemote", R"(["https://x.test", "m"])", "操作 ApplyRemote 需要 3 个参数，收到 2 个"},
      {"OverlayTiles", R"(["m", 1.5])", "操作 OverlayTiles 的第 2 个参数应为整数，收到数字"},
      {"OverlayTiles", R"(["m", "3"])", "操作 OverlayTiles 的第 2 个参数应为整数，收到字符串"},
      {"OverlayTiles", R"(["m", 31])", "缩放级别应在 0 到 30 之间，收到 31"},
      {"OverlayTiles", R"(["m", -1])", "缩放级别应在 0 到 30 之间，收到 -1"},
  };
  for (const auto& c : cases) {
    auto result = Call(c.name, c.args);
    ASSERT_FALSE(result.has_value()) << c.name << c.args;
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST_F(BindingsTest, BeforeTheBaseMapLoadsOperationsAnswerInTheirOwnWords) {
  struct Case {
    const char* name;
    const char* args;
    const char* json;  // expected result, or nullptr when an error is expected
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Start", "[]", nullptr, "瓦片尚未加载完成"},
      {"TileInfo", "[]", R"({"total":0,"size":0,"maps":{},"loaded":false})", nullptr},
      {"RemoteMaps", "[]", "[]", nullptr},
      {"PreviewMaps", "[]", "[]", nullptr},
      {"OverlayTiles", R"(["m", 3])", R"({"tiles":[],"truncated":false})", nullptr},
      {"CheckRemote", R"(["https://x.test", "m"])", nullptr, "基础地图数据尚未加载"},
      {"ApplyRemote", R"(["https://x.test", "m", false])", nullptr, "基础地图数据尚未加载"},
      {"ClearOverlay", "[]", nullptr, "地图资源覆盖层未就绪"},
      {"OverlayInfo", "[]", R"({"enabled":false,"total":0,"size":0,"maps":null,"dataDir":""})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Call(c.name, c.args);
    // Each case sets either json or error and leaves the other null, which decides the branch.
    if (c.json != nullptr) {
      ASSERT_OK(result);
      EXPECT_EQ(json::serialize(*result), c.json);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
  EXPECT_TRUE(app_->GetLogs().empty()) << "refusals before loading are not logged";
}

TEST(RecordsTest, JsonFormsKeepTheirKeyOrderAndNeverNull) {
  EXPECT_EQ(json::serialize(ToJson(TileInfo{})),
            R"({"total":0,"size":0,"maps":{},"loaded":false})");
  // The maps are given as b, a and must come out as a, b, so the text does not depend on the order
  // they were filled in.
  EXPECT_EQ(json::serialize(ToJson(TileInfo{12, 3456, {{"b", 2}, {"a", 10}}, true})),
            R"({"total":12,"size":3456,"maps":{"a":10,"b":2},"loaded":true})");
  EXPECT_EQ(
      json::serialize(
          ToJson(StatusInfo{false, true, "localhost:8080", "https://h", "https://v", "m"})),
      R"({"running":false,"connecting":true,"localAddr":"localhost:8080","publicUrl":"https://h",)"
      R"("mapUrl":"https://v","message":"m"})");
  EXPECT_EQ(json::serialize(ToJson(std::vector<RemoteMapInfo>{})), "[]");
  EXPECT_EQ(json::serialize(ToJson(std::vector<RemoteMapInfo>{{"a", 5}})),
            R"([{"name":"a","tiles":5}])");
}

TEST(FileURLTest, EncodesWhatWouldCutTheAddressShort) {
  struct Case {
    const char* folder;
    const char* url;
  };
  // An unescaped # would begin a fragment and end the path there. Characters outside ASCII are
  // escaped byte by byte in UTF-8, so the two in the third case become six escapes. A drive letter
  // gains a slash in front, and backslashes turn into slashes.
  for (const auto& c : std::vector<Case>{
           {"/opt/orlenta/data", "file:///opt/orlenta/data"},
           {"/home/a b/#1/data", "file:///home/a%20b/%231/data"},
           {"/srv/数据", "file:///srv/%E6%95%B0%E6%8D%AE"},
           {"C:\\Orlenta\\data", "file:///C:/Orlenta/data"},
       }) {
    EXPECT_EQ(FileURL(c.folder), c.url);
  }
}

}  // namespace
}  // namespace orlenta::app
