// The remote update operations of the application object against a tile
// server on 127.0.0.1: their log lines and progress events.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "support/expect_ok.h"
#include "support/remote_test_server.h"

namespace orlenta::app {
namespace {

using testing::AppFixture;
using ::testing::ElementsAre;
using testing::ReadFile;
namespace json = boost::json;
namespace fx = tiles::fixtures;

class AppRemoteTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    const std::string a = fx::webpBody(20, 'a'), b = fx::webpBody(30, 'b');
    WriteStore(data() / "maps.dat", {{"m/1/0/0.webp", tiles::Bytes(a.begin(), a.end())},
                                     {"m/1/0/1.webp", tiles::Bytes(b.begin(), b.end())},
                                     {"n/1/0/0.webp", tiles::Bytes(a.begin(), a.end())}});
    InstallCloudflared();
    server_.put("/tiles/m/1/0/0.webp", {.body = a, .etag = "\"a1\""});
    server_.put("/tiles/m/1/0/1.webp", {.body = b, .etag = "\"b1\""});
    Start();
    ASSERT_TRUE(WaitForLoader());
    logged_ = Log().size();
  }

  // What was logged since the last call.
  std::vector<std::string> NewLines() {
    auto log = Log();
    std::vector<std::string> lines(log.begin() + static_cast<std::ptrdiff_t>(logged_), log.end());
    logged_ = log.size();
    return lines;
  }

  std::vector<std::string> Progress() const {
    std::vector<std::string> out;
    for (const auto& p : shell_.events("remote:progress")) out.push_back(json::serialize(p));
    return out;
  }

  fx::RemoteTestServer server_;
  std::size_t logged_ = 0;
};

TEST_F(AppRemoteTest, FirstAndLaterChecksLogTheirSummaries) {
  const std::string base = server_.base() + "/tiles/";
  auto first = app_->CheckRemote(base, "m");
  ASSERT_OK(first);
  EXPECT_TRUE(first->FirstRun);
  EXPECT_THAT(NewLines(),
              ElementsAre("info 首次检查该地图，已按文件大小比对（后续将使用 ETag 精确比对）",
                          "info 检查完成：可更新 0 张 / 未变化 2 张 / 远端缺失 0 张 / 失败 0 张"));
  EXPECT_THAT(Progress(), ElementsAre(R"({"done":1,"total":2})", R"({"done":2,"total":2})"));

  server_.remove("/tiles/m/1/0/1.webp");
  auto later = app_->CheckRemote(base, "m");
  ASSERT_OK(later);
  EXPECT_FALSE(later->FirstRun);
  EXPECT_THAT(NewLines(),
              ElementsAre("info 检查完成：可更新 0 张 / 未变化 1 张 / 远端缺失 1 张 / 失败 0 张"));
}

TEST_F(AppRemoteTest, FailuresAreLoggedAndCredentialsNeverAre) {
  struct Case {
    std::string base;
    std::string error;  // empty: the check succeeds
  };
  const std::string port = std::to_string(server_.port());
  for (const auto& c : std::vector<Case>{
           {"ftp://127.0.0.1/tiles/", R"(远端地址只支持 http 或 https，收到 "ftp")"},
           {"ftp://user:secret@127.0.0.1/tiles/", R"(远端地址只支持 http 或 https，收到 "ftp")"},
           {"http://user:secret@127.0.0.1:" + port + "/tiles/", ""},
       }) {
    SCOPED_TRACE(c.base);
    auto checked = app_->CheckRemote(c.base, "m");
    const auto lines = NewLines();
    if (c.error.empty()) {
      ASSERT_OK(checked);
      EXPECT_EQ(checked->BaseURL.find("secret"), std::string::npos);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text(), c.error);
      EXPECT_THAT(lines, ElementsAre("error 检查远端更新失败：" + c.error));
    }
    for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// The form shows the address last checked after a restart; the file that
// keeps it holds no credentials, and the version record keeps its shape.
TEST_F(AppRemoteTest, TheAddressOfTheLastCheckIsRememberedWithoutCredentials) {
  EXPECT_EQ(app_->LastRemoteAddress(), "");
  EXPECT_FALSE(app_->CheckRemote("127.0.0.1:8080/tiles/", "m").has_value());
  EXPECT_EQ(app_->LastRemoteAddress(), "") << "an address refused is not kept";

  const std::string port = std::to_string(server_.port());
  ASSERT_OK(app_->CheckRemote("http://user:secret@127.0.0.1:" + port + "/tiles/", "m"));
  const std::string kept = "http://127.0.0.1:" + port + "/tiles/";
  EXPECT_EQ(app_->LastRemoteAddress(), kept);
  EXPECT_EQ(ReadFile(data() / "remote-address.json"), R"({"baseUrl":")" + kept + R"("})");
  const auto record = json::parse(ReadFile(data() / "remote-state.json")).as_object();
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.at("baseUrl").as_string(), kept);

  // A server out of reach is no "nothing to download": the check fails with
  // the first reason, and the address is still the one last checked.
  std::string gone;
  {
    fx::RemoteTestServer closed;
    gone = closed.base() + "/tiles/";
  }
  auto unreachable = app_->CheckRemote(gone, "m");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().text(),
              ::testing::StartsWith("远端检查全部失败（共 2 张）：请求 /tiles/m/1/0/"));
  EXPECT_THAT(NewLines(),
              ::testing::Contains("error 检查远端更新失败：" + unreachable.error().text()));
  EXPECT_EQ(app_->LastRemoteAddress(), gone);

  app_->shutdown(shell_);
  app_ = App::NewApp(testing::TestSettings(), AppOptions{data(), cloudflared(), "127.0.0.1:0"});
  EXPECT_EQ(app_->LastRemoteAddress(), gone) << "kept across a restart";
}

TEST_F(AppRemoteTest, ApplyWithNothingPendingReportsZeroes) {
  auto applied = app_->ApplyRemote(server_.base() + "/tiles/", "m", false);
  ASSERT_OK(applied);
  EXPECT_EQ(json::serialize(tiles::ToJson(*applied)),
            R"({"imported":0,"skipped":0,"failed":0,"maps":[],"bytes":0,"details":null})");
  EXPECT_THAT(NewLines(), ElementsAre("success 远端更新完成：下载 0 张，失败 0 张"));
  EXPECT_TRUE(Progress().empty()) << "its own check reports no progress";
}

TEST_F(AppRemoteTest, ApplyDownloadsChangedTilesIntoTheOverlay) {
  const std::string changed = fx::webpBody(40, 'c');
  server_.put("/tiles/m/1/0/1.webp", {.body = changed, .etag = "\"b2\""});
  auto applied = app_->ApplyRemote(server_.base() + "/tiles/", "m", false);
  ASSERT_OK(applied);
  EXPECT_EQ(applied->Imported, 1);
  EXPECT_THAT(NewLines(), ElementsAre("success 远端更新完成：下载 1 张，失败 0 张"));
  EXPECT_THAT(Progress(), ElementsAre(R"({"done":1,"total":1,"bytes":40})"));
  auto served = app_->service().Get("m/1/0/1.webp");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(std::string(served->begin(), served->end()), changed);
  ASSERT_EQ(shell_.events("tiles:changed").size(), 1u);
  EXPECT_EQ(shell_.events("tiles:changed").back().at("total"), 1);
}

}  // namespace
}  // namespace orlenta::app
