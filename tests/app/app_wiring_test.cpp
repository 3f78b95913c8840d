// The application object end to end on scratch folders: loading the base
// store, the tile endpoint behind Start, tunnel control and the overlay.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "support/expect_ok.h"
#include "support/http_test_client.h"
#include "support/test_http_server.h"
#include "support/tile_archives.h"
#include "support/tile_fixtures.h"
#include "tunnel/download_sources_internal.h"
#include "tunnel/download_verify_internal.h"

namespace orlenta::app {
namespace {

using ::orlenta::testing::Eventually;
using testing::AppFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::WebP;
using testing::WriteFile;
namespace json = boost::json;
namespace fs = std::filesystem;

// Adds a small distribution with known tiles, a view of the shell's events without log traffic,
// and a raw HTTP fetch, so that the tests can compare exact counts, orders and bytes.
class AppWiringTest : public AppFixture {
 protected:
  // Three base tiles in two maps, and cloudflared on hand.
  void MakeDistribution() {
    // Keys read map/zoom/x/y. Map b holds column 0, rows 0 and 1 of zoom 1, and map a one tile;
    // the counts 3, 1 and 2 in later tests come from here.
    WriteStore(data() / "maps.dat", {{"b/1/0/0.webp", WebP("base-b0")},
                                     {"b/1/0/1.webp", WebP("base-b1")},
                                     {"a/1/0/0.webp", WebP("base-a0")}});
    // With the program in place the loading task finds it and starts no download, which keeps the
    // tests using this away from the network.
    InstallCloudflared();
  }

  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : shell_.events()) {
      // Log events come from the forwarder at moments not tied to the other events. Leaving them
      // out makes the remaining order comparable.
      if (name != "log:new") names.push_back(name);
    }
    return names;
  }

  httptest::RawResponse Fetch(std::string_view target, std::string_view method = "GET") {
    // Each call opens a connection of its own. The port is 0 while the endpoint is stopped, so
    // app_->Start() must have succeeded first.
    httptest::RawConnection connection(app_->manager().LocalServerPort());
    connection.Send(httptest::Get(target, method));
    // A reply to HEAD states a Content-Length but carries no body. The reader has to be told, or
    // it would wait for bytes that do not come.
    auto response = connection.Read(method == "HEAD");
    EXPECT_TRUE(response.has_value());
    // A failed read is recorded above and yields an empty response, so the caller's own
    // comparisons still run and report.
    return response.value_or(httptest::RawResponse{});
  }
};

TEST_F(AppWiringTest, ABaseStoreThatCannotBeLoadedIsReportedAndNothingElseHappens) {
  struct Case {
    const char* name;
    std::function<void(AppWiringTest&)> prepare;
    std::string logged;  // prefix of the one error line
  };
  const std::vector<Case> cases = {
      {"missing", [](AppWiringTest&) {},
       "error 加载瓦片失败：缺少地图数据文件：" + (data() / "maps.dat").string() +
           "；请确认分发包完整，或从地图资源包导入"},
      {"damaged", [](AppWiringTest& t) { WriteFile(t.data() / "maps.dat", "this is no store"); },
       "error 加载瓦片失败：加载地图数据文件失败："},
      {"a folder", [](AppWiringTest& t) { fs::create_directories(t.data() / "maps.dat"); },
       "error 加载瓦片失败：加载地图数据文件失败："},
      // Deciphers without an error, into noise.
      {"another key",
       [](AppWiringTest& t) {
         // The message after the common beginning names a key mismatch and the file, so the whole
         // line is expected here. That keeps this cause distinct from a damaged file, which is
         // matched by the shorter prefix.
         t.WriteStore(t.data() / "maps.dat", {{"m/1/0/0.webp", WebP("tile")}}, t.WrongKey());
       },
       "error 加载瓦片失败：加载地图数据文件失败：数据密钥与地图数据文件不匹配：" +
           (data() / "maps.dat").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder case leaves a directory under this name, where the next case has to write a file.
    fs::remove_all(data() / "maps.dat");
    c.prepare(*this);
    Start();
    ASSERT_TRUE(WaitForLoader());
    // Shutdown closes the log, so the exact list compared below can no longer grow.
    app_->shutdown(shell_);
    const auto log = Log();
    EXPECT_THAT(
        log, ElementsAre("info === Orlenta ===", "info 正在加载地图数据...", StartsWith(c.logged)));
    EXPECT_FALSE(app_->TileInfo().Loaded);
    EXPECT_TRUE(EventNames().empty()) << "no status:change, no tiles:loaded, no download";
    // No cloudflared was installed for this test, so a loading task that carried on after the
    // failure would have tried to fetch one.
    EXPECT_FALSE(fs::exists(cloudflared()));
    app_.reset();
  }
}

TEST_F(AppWiringTest, ALoadedBaseStoreIsAnnouncedThenCloudflaredIsFound) {
  MakeDistribution();
  Start();
  ASSERT_TRUE(WaitForLoader());
  // The list is exact and therefore also fixes the order: the search for cloudflared begins after
  // the base store has been reported.
  EXPECT_THAT(Log(), ElementsAre("info === Orlenta ===", "info 正在加载地图数据...",
                                 "success 瓦片加载完成，共 3 个",
                                 "info 已找到本地 cloudflared：" + cloudflared().string()));
  EXPECT_THAT(EventNames(), ElementsAre("status:change", "tiles:loaded"));
  // The size depends on how the store keeps its tiles, so it is taken from TileInfo; the other
  // numbers follow from MakeDistribution, with 1 + 2 = 3.
  EXPECT_EQ(json::serialize(shell_.events("tiles:loaded").at(0)),
            R"({"total":3,"size":)" + std::to_string(app_->TileInfo().Size) +
                R"(,"maps":{"a":1,"b":2},"loaded":true})");
  EXPECT_EQ(
      json::serialize(shell_.events("status:change").at(0)),
      R"({"running":false,"connecting":false,"localAddr":"127.0.0.1:0",)"
      R"("publicUrl":"https://default.example.test","mapUrl":"https://default.example.test/viewer/",)"
      R"("message":"Tunnel 未启动"})");
  EXPECT_EQ(json::serialize(ToJson(app_->RemoteMaps())),
            R"([{"name":"a","tiles":1},{"name":"b","tiles":2}])");
}

// TileJSON names the tunnel's address whatever the request says, so no
// client can make a cache hand another one its host.
TEST_F(AppWiringTest, StatusAndTileJsonTakeTheAddressFromTheConfigurationOrTheDefaults) {
  MakeDistribution();
  struct Case {
    const char* config;
    const char* publicUrl;
    const char* mapUrl;
  };
  for (const auto& c : std::vector<Case>{
           {nullptr, "https://default.example.test", "https://default.example.test/viewer/"},
           {"hostname: tiles.example.test\nmapUrl: https://view.example.test/\n",
            "https://tiles.example.test", "https://view.example.test/"},
       }) {
    SCOPED_TRACE(c.publicUrl);
    fs::remove_all(dir_ / "config");
    if (c.config != nullptr) WriteConfig(c.config);
    // Status is asked before the loading task is awaited: the addresses come from settings and
    // configuration and do not depend on the map.
    StatusInfo status = Start().Status();
    EXPECT_EQ(status.PublicURL, c.publicUrl);
    EXPECT_EQ(status.MapURL, c.mapUrl);

    ASSERT_TRUE(WaitForLoader());
    // Start refuses until the base map is loaded, hence the wait before it.
    ASSERT_OK(app_->Start());
    httptest::RawConnection connection(app_->manager().LocalServerPort());
    // The headers name another host and the scheme http. An address built from either would fail
    // the prefix check below, which expects https and the configured host.
    connection.Send(
        "GET /a.json HTTP/1.1\r\nHost: attacker.test\r\nX-Forwarded-Host: attacker.test\r\n"
        "X-Forwarded-Proto: http\r\n\r\n");
    const auto tile_json = connection.Read();
    ASSERT_TRUE(tile_json);
    // In HTTP, no-cache lets a copy be stored but demands revalidation before it is reused, so a
    // changed address does not linger in caches.
    EXPECT_EQ(tile_json->fields.at("Cache-Control"), "no-cache");
    EXPECT_THAT(std::string(json::parse(tile_json->body).at("tiles").at(0).as_string()),
                StartsWith(std::string(c.publicUrl) + "/a/{z}/{x}/{y}.webp"));
    app_->shutdown(shell_);
    app_.reset();
  }
}

TEST_F(AppWiringTest, StartRefusesUntilTheBaseMapHasLoaded) {
  Start();  // no maps.dat: it never loads
  ASSERT_TRUE(WaitForLoader());
  const auto before = Log();
  auto started = app_->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "瓦片尚未加载完成");
  // This refusal is returned without being logged. The one for a tunnel that is already running,
  // tested below, is logged as well.
  EXPECT_EQ(Log(), before);
  EXPECT_FALSE(app_->Status().Running);
}

TEST_F(AppWiringTest, StartServesTilesOverlayFirstAndStopEndsIt) {
  MakeDistribution();
  // The first tile has the same key as a base tile and must hide it; the second belongs to a map
  // the base store lacks. That gives the two tiles in two maps, b and c, named in the log line
  // below.
  WriteStore(data() / "tiles.dat",
             {{"b/1/0/1.webp", WebP("overlay-b1")}, {"c/2/0/0.png", {1, 2, 3}}});
  Start();
  ASSERT_TRUE(WaitForLoader());
  EXPECT_THAT(Log(), ::testing::Contains("info 已加载地图资源更新：2 张，覆盖 2 张地图"));

  ASSERT_OK(app_->Start());
  EXPECT_EQ(Log().back(), "success Tunnel 已启动");
  // One event came from the finished load and one from Start.
  ASSERT_EQ(shell_.events("status:change").size(), 2u);
  EXPECT_EQ(shell_.events("status:change").back().at("running"), true);
  // The configured address ends in port 0, which asks the system for a free port. The manager
  // reports the one actually bound.
  ASSERT_NE(app_->manager().LocalServerPort(), 0);

  struct Case {
    const char* target;
    const char* method;
    std::string status_line;
    std::string content_type;
    tiles::Bytes body;
  };
  // The rows cover a base tile, an overlay tile hiding a base tile, a tile found just in the
  // overlay and asked for with POST, a tile absent from a known map, the bare root, and the health
  // answer.
  const std::vector<Case> cases = {
      {"/a/1/0/0.webp", "GET", "HTTP/1.1 200 OK", "image/webp", WebP("base-a0")},
      {"/b/1/0/1.webp", "GET", "HTTP/1.1 200 OK", "image/webp", WebP("overlay-b1")},
      {"/c/2/0/0.png", "POST", "HTTP/1.1 200 OK", "image/png", {1, 2, 3}},
      {"/a/9/9/9.webp", "GET", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8",
       tiles::Bytes{'4', '0', '4', ' ', 'p', 'a', 'g', 'e', ' ', 'n', 'o', 't', ' ', 'f', 'o', 'u',
                    'n', 'd', '\n'}},
      {"/", "GET", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8",
       tiles::Bytes{'4', '0', '4', ' ', 'p', 'a', 'g', 'e', ' ', 'n', 'o', 't', ' ', 'f', 'o', 'u',
                    'n', 'd', '\n'}},
      // The base map has loaded: what a supervisor polls says so.
      {"/health", "GET", "HTTP/1.1 200 OK", "text/plain; charset=utf-8",
       tiles::Bytes{'o', 'k', '\n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = Fetch(c.target, c.method);
    EXPECT_EQ(response.status_line, c.status_line);
    EXPECT_EQ(response.fields["Content-Type"], c.content_type);
    EXPECT_EQ(response.body, std::string(c.body.begin(), c.body.end()));
    // The length is checked for successful replies; for the 404 rows the status, type and body are
    // compared.
    if (c.status_line.ends_with("OK")) {
      EXPECT_EQ(response.fields["Content-Length"], std::to_string(c.body.size()));
    }
  }
  auto head = Fetch("/a/1/0/0.webp", "HEAD");
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  // HEAD must announce the same length as GET for this tile, although no body follows.
  EXPECT_EQ(head.fields["Content-Length"], std::to_string(WebP("base-a0").size()));

  // A second Start is refused by the manager, logged, and sends no status.
  auto again = app_->Start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "Tunnel 已在运行中");
  EXPECT_EQ(Log().back(), "error 启动 Tunnel 失败：Tunnel 已在运行中");
  EXPECT_EQ(shell_.events("status:change").size(), 2u);

  // Stop, also when already stopped, logs and tells the page every time.
  for (int round = 0; round < 2; ++round) {
    ASSERT_OK(app_->Stop());
    EXPECT_EQ(Log().back(), "info Tunnel 已停止");
    const auto status = shell_.events("status:change").back();
    EXPECT_EQ(status.at("running"), false);
    EXPECT_EQ(status.at("message"), "Tunnel 未启动");
  }
  // Two events existed before the loop, and each of the two stops added one, the second although
  // nothing was running.
  EXPECT_EQ(shell_.events("status:change").size(), 4u);
  EXPECT_EQ(app_->manager().LocalServerPort(), 0);
}

TEST_F(AppWiringTest, TheEndpointsRepliesAreSampledForThePageOnlyWhileItWatches) {
  MakeDistribution();
  Start();
  ASSERT_TRUE(WaitForLoader());
  ASSERT_OK(app_->Start());
  // Six requests: three for map b, two for map a of which one is not found, and one whose path
  // names no map. They yield the totals and the ranking checked below.
  for (const char* target : {"/a/1/0/0.webp", "/b/1/0/0.webp", "/b/1/0/1.webp", "/b/1/0/0.webp",
                             "/a/9/9/9.webp", "/nothing"}) {
    Fetch(target);
  }
  // Not watched: a second's sample is taken but not sent. The sampler sends
  // a sample before it takes the next, so two more samples taken mean the
  // first of them was sent if it was going to be.
  const std::uint64_t taken = app_->trafficMonitor().SamplesTaken();
  ASSERT_TRUE(Eventually([&] { return app_->trafficMonitor().SamplesTaken() >= taken + 2; }));
  EXPECT_TRUE(shell_.events("traffic:sample").empty());

  // The call returns the samples taken so far and turns on the sending of new ones.
  const json::value history = app_->WatchTraffic();
  const json::array& samples = history.at("samples").as_array();
  ASSERT_FALSE(samples.empty());
  std::int64_t sampled = 0;
  // The requests may fall on both sides of a second's boundary, so their sum over the samples is
  // compared instead of any one sample.
  for (const auto& sample : samples) sampled += sample.at("requests").to_number<std::int64_t>();
  EXPECT_EQ(sampled, 6);
  // What was written: the tiles, and the standard 404's body.
  const std::size_t not_found = std::string_view("404 page not found\n").size();
  // A missing tile under a known map is charged to that map, so a's bytes include one 404 body of
  // 19 bytes. The second 404, for "/nothing", appears in the totals alone.
  const std::size_t a_bytes = WebP("base-a0").size() + not_found;
  const std::size_t b_bytes = 2 * WebP("base-b0").size() + WebP("base-b1").size();
  EXPECT_EQ(json::serialize(history.at("totals")),
            fmt::format(R"({{"requests":6,"bytes":{},"notModified":0,"notFound":2}})",
                        a_bytes + b_bytes + not_found));
  // The busiest first; the unnamed requests ("/nothing") are no map.
  EXPECT_EQ(json::serialize(history.at("top")),
            fmt::format(
                R"([{{"map":"b","requests":3,"bytes":{}}},{{"map":"a","requests":2,"bytes":{}}}])",
                b_bytes, a_bytes));

  // Watched: one event a second; the page's own tiles are not counted.
  const auto page_tiles = app_->PageTileHandler();
  base::ByteBuffer body;
  std::string fields;
  // The handler that serves the page's own preview returns true and fills the body for a tile it
  // has, and false for one it lacks. Neither call may show up in the counters.
  ASSERT_TRUE(
      page_tiles(base::ServedRequest{.Method = "GET", .Path = "/a/1/0/0.webp"}, body, fields));
  const tiles::Bytes a0 = WebP("base-a0");
  EXPECT_EQ(body.text(), std::string(a0.begin(), a0.end()));
  EXPECT_FALSE(
      page_tiles(base::ServedRequest{.Method = "GET", .Path = "/a/9/9/9.webp"}, body, fields));
  Fetch("/a/1/0/0.webp");
  // Two events are awaited because a sample may be taken between WatchTraffic and the request
  // above; the later event is sure to include it.
  EXPECT_TRUE(Eventually([&] { return shell_.events("traffic:sample").size() >= 2; }));
  const auto events = shell_.events("traffic:sample");
  ASSERT_GE(events.size(), 2u);
  // Six earlier requests plus one fetch make 7. Had the two handler calls been counted, this would
  // be 9.
  EXPECT_EQ(events.back().at("totals").at("requests"), 7);
  // Map a rises from 2 to 3 requests and so draws level with b. The check therefore holds
  // whichever of the two is listed second.
  EXPECT_EQ(events.back().at("top").at(1).at("requests"), 3);
  ASSERT_OK(app_->Stop());
}

// No cloudflared and no release host to be reached: the map stays served,
// only the tunnel cannot start.
TEST_F(AppWiringTest, CloudflaredThatCannotBePreparedLeavesTheAppReady) {
  // Just the base store is written. InstallCloudflared is not called, so the loading task has to
  // try a download.
  WriteStore(data() / "maps.dat", {{"a/1/0/0.webp", WebP("base-a0")}});
  Start();
  ASSERT_TRUE(WaitForLoader());
  EXPECT_THAT(Log(),
              ElementsAre("info === Orlenta ===", "info 正在加载地图数据...",
                          "success 瓦片加载完成，共 1 个", "info 未找到 cloudflared，开始下载...",
                          StartsWith("error 准备 cloudflared 失败：所有下载源均失败："),
                          // Offline, the operator learns where a release binary is taken from.
                          "info 未能下载 cloudflared：可将 cloudflared " +
                              std::string(tunnel::kCloudflaredVersion) + " 的官方发布文件放到 " +
                              cloudflared().string() + "，程序会直接使用它"));
  EXPECT_TRUE(app_->TileInfo().Loaded);
  // Both events are sent before cloudflared is prepared, so a failure there takes nothing back and
  // adds no event.
  EXPECT_THAT(EventNames(), ElementsAre("status:change", "tiles:loaded"));

  auto started = app_->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().text(), StartsWith("启动 cloudflared 失败："));
  // The log line is the returned error behind a fixed prefix, so the page and the log name the
  // same cause.
  EXPECT_EQ(Log().back(), "error 启动 Tunnel 失败：" + started.error().text());
  EXPECT_FALSE(app_->Status().Running);
  // The single event is from loading; a failed start sends none.
  EXPECT_EQ(shell_.events("status:change").size(), 1u);
}

// No token anywhere: the refusal is followed by where one is set.
TEST_F(AppWiringTest, StartWithoutATokenSaysWhereTheTokenIsSet) {
  MakeDistribution();
  auto settings = testing::TestSettings();
  // TestSettings brings a default token. It has to be removed, or Start would find one without any
  // configuration file.
  settings.DefaultTunnelToken.clear();
  app_ = App::NewApp(settings, AppOptions{data(), cloudflared(), "127.0.0.1:0"});
  app_->startup(shell_);
  ASSERT_TRUE(WaitForLoader());
  auto started = app_->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "未配置 Token 或证书");
  const auto log = Log();
  // Guards the index size() - 2 used next, which would wrap around on a shorter log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "error 启动 Tunnel 失败：未配置 Token 或证书");
  // The hint is an entry of its own after the error. The returned error carries the bare reason,
  // without the places to look.
  EXPECT_EQ(log.back(),
            "info Tunnel Token 在工作目录的 config/tunnel.yaml（token）中设置，或在程序旁 "
            "deploy.yaml 的 default_tunnel_token 中设置");
  EXPECT_FALSE(app_->Status().Running);
}

TEST_F(AppWiringTest, DownloadedCloudflaredIsAnnouncedAfterItsFinalProgress) {
  constexpr std::string_view kVersion = "2099.1.0";  // not in the built-in digest table
  const tunnel::Platform platform = tunnel::AcquisitionPlatform();
  const std::string asset =
      tunnel::assetName(platform.System, *tunnel::assetArch(platform.System, platform.Arch));
  // Runs like the real one as far as the manager can tell; large enough to
  // pass the size check.
  const std::string program = "#!/bin/sh\nexec sleep 600\n" + std::string(1100 * 1024, '#') + "\n";
  WriteFile(dir_ / "program", program);
  // As the version is not in the built-in table, the digest must come from the release host. It is
  // computed from the bytes served below, so verification succeeds.
  const std::string digest = *tunnel::fileSHA256(dir_ / "program");
  // The handler captures by reference and answers while the server lives. The strings it uses are
  // declared earlier and so are destroyed later than the server.
  orlenta::testing::TestHttpServer releases([&](const orlenta::testing::TestRequest& request) {
    orlenta::testing::TestResponse response;
    if (request.target == fmt::format("/api/tags/{}", kVersion)) {
      response.body =
          fmt::format(R"({{"assets":[{{"name":"{}","digest":"sha256:{}"}}]}})", asset, digest);
    } else if (request.target == fmt::format("/releases/{}/{}", kVersion, asset)) {
      response.body = program;
      // The program is 1,126,426 bytes, so pieces of 64 KiB make 18 sends and the download passes
      // through intermediate states.
      response.piece_size = 64 * 1024;
    } else {
      response.status = 404;
    }
    return response;
  });
  auto settings = testing::TestSettings();
  settings.ReleaseDownloadBase = releases.url("/releases");
  settings.ReleaseAPIBase = releases.url("/api");
  WriteStore(data() / "maps.dat", {{"a/1/0/0.webp", WebP("base-a0")}});
  // The last option replaces the cloudflared version to fetch, which the server's paths above must
  // match.
  app_ = App::NewApp(settings,
                     AppOptions{data(), cloudflared(), "127.0.0.1:0", std::string(kVersion)});
  app_->startup(shell_);
  // Waits for either outcome, so a failed download ends the wait at once and shows up in the log
  // comparison.
  ASSERT_TRUE(WaitForAnyLog({"success cloudflared 下载完成：", "error 准备 cloudflared 失败："}));

  EXPECT_THAT(Log(),
              ElementsAre("info === Orlenta ===", "info 正在加载地图数据...",
                          "success 瓦片加载完成，共 1 个", "info 未找到 cloudflared，开始下载...",
                          "success cloudflared 下载完成：" + cloudflared().string()));
  const auto progress = shell_.events("download:progress");
  ASSERT_FALSE(progress.empty());
  // Exactly one event, the last, may say finished. The condition i + 1 < size() leaves that one
  // out.
  for (std::size_t i = 0; i + 1 < progress.size(); ++i)
    EXPECT_EQ(progress[i].at("finished"), false) << i;
  EXPECT_EQ(progress.back().at("finished"), true);
  EXPECT_EQ(progress.back().at("percent").to_number<double>(), 100.0);
  EXPECT_EQ(progress.back().at("current").to_number<std::int64_t>(),
            static_cast<std::int64_t>(program.size()));
  EXPECT_EQ(progress.back().at("source").as_string(),
            releases.url(fmt::format("/releases/{}/{}", kVersion, asset)));
  // The manager runs what was installed.
  ASSERT_OK(app_->Start());
  EXPECT_TRUE(app_->Status().Running);
}

TEST_F(AppWiringTest, ImportTakesMbTilesAndPmTilesThroughTheSameDialog) {
  MakeDistribution();
  Start();
  ASSERT_TRUE(WaitForLoader());

  // An MBTiles and a PMTiles file through the same dialog, under the same
  // rules: WebP only, a PNG tile failing with the window's own reason.
  tiles::fixtures::WriteMbTiles(
      dir_ / "area.mbtiles",
      {.metadata = {{"name", "area"}},
       .tiles = {{.zoom = 1, .column = 0, .row = 1, .data = tiles::fixtures::FakeWebPText("nw")},
                 {.zoom = 1, .column = 1, .row = 1, .data = "\x89PNG\r\n\x1a\n-png-"}}});
  // PMTiles numbers tiles across zooms: id 0 is zoom 0 and ids 1 to 4 are the four tiles of zoom
  // 1. One run of length 4 therefore stores its data once and stands for four tiles.
  WriteFile(
      dir_ / "sea.pmtiles",
      tiles::fixtures::PmTilesBytes(
          {.runs = {
               {.tile_id = 1, .run_length = 4, .data = tiles::fixtures::FakeWebPText("sea")}}}));
  shell_.SetDialogAnswer((dir_ / "area.mbtiles").string());
  auto from_mbtiles = app_->ImportMapPackage();
  ASSERT_OK(from_mbtiles);
  // MBTiles counts rows from the south. Row 1 of zoom 1 becomes y = 2 - 1 - 1 = 0, which is why
  // the rejected tile at column 1 is reported as area/1/1/0. The 14 bytes are those of the one
  // tile kept.
  EXPECT_EQ(json::serialize(tiles::ToJson(*from_mbtiles)),
            R"({"imported":1,"skipped":0,"failed":1,"maps":["area"],"bytes":14,)"
            R"("details":["area/1/1/0.webp 不是合法的 WebP 文件"]})");
  // Progress counts tiles handled, not tiles kept: the rejected one is included.
  EXPECT_EQ(json::serialize(shell_.events("import:progress").back()),
            R"({"processed":2,"total":2})");
  shell_.SetDialogAnswer((dir_ / "sea.pmtiles").string());
  auto from_pmtiles = app_->ImportMapPackage();
  ASSERT_OK(from_pmtiles);
  EXPECT_EQ(from_pmtiles->Imported, 4);
  EXPECT_EQ(json::serialize(shell_.events("import:progress").back()),
            R"({"processed":4,"total":4})");
  // One tile from the first package and four from the second; the second import adds to the
  // overlay and does not replace it.
  EXPECT_EQ(app_->OverlayInfo().Total, 1 + 4);
  EXPECT_EQ(shell_.events("tiles:changed").size(), 2u);
}

TEST_F(AppWiringTest, ImportAndClearGoThroughTheOverlay) {
  MakeDistribution();
  Start();
  ASSERT_TRUE(WaitForLoader());

  // Cancelled: a zero result, nothing logged.
  const auto before = Log();
  // No dialog answer has been set yet, and the fake shell then behaves like a user who closed the
  // dialog.
  auto cancelled = app_->ImportMapPackage();
  ASSERT_OK(cancelled);
  EXPECT_EQ(json::serialize(tiles::ToJson(*cancelled)),
            json::serialize(tiles::ToJson(tiles::ImportResult{})));
  EXPECT_EQ(Log(), before);
  // The fake shell records the title first, then each filter as "name|patterns". The combined
  // filter comes first, followed by one for each format.
  EXPECT_THAT(shell_.dialogs(),
              ElementsAre("选择地图资源包",
                          "地图资源包 (*.zip;*.mbtiles;*.pmtiles)|*.zip;*.mbtiles;*.pmtiles",
                          "ZIP 压缩包 (*.zip)|*.zip", "MBTiles (*.mbtiles)|*.mbtiles",
                          "PMTiles (*.pmtiles)|*.pmtiles"));

  // Ten tiles of which two are not WebP.
  std::vector<tiles::fixtures::ZipItem> items;
  for (int i = 0; i < 10; ++i) {
    // Numbers 0 to 7 get a WebP body, while 8 and 9 get four plain bytes that the import must
    // reject.
    const auto body = i < 8 ? WebP("pkg" + std::to_string(i)) : tiles::Bytes{'n', 'o', 'p', 'e'};
    // The outer folder "pkg" is not part of the key: the tiles land in map "a" at zoom 2, column
    // 0, as the outline checks further down confirm.
    items.push_back({fmt::format("pkg/a/2/0/{}.webp", i), std::string(body.begin(), body.end())});
  }
  tiles::fixtures::WriteZip(dir_ / "package.zip", items);
  shell_.SetDialogAnswer((dir_ / "package.zip").string());
  auto imported = app_->ImportMapPackage();
  ASSERT_OK(imported);
  EXPECT_EQ(imported->Imported, 8);
  EXPECT_EQ(imported->Failed, 2);
  EXPECT_EQ(Log().back(), "success 地图包导入完成：成功 8 张，跳过 0 条，失败 2 条");
  const auto progress = shell_.events("import:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(json::serialize(progress.front()), R"({"processed":0,"total":10})");
  EXPECT_EQ(json::serialize(progress.back()), R"({"processed":10,"total":10})");
  // The counter may stand still between two events but must not go back. The loop starts at 1
  // because each event is compared with the one before it.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].at("processed").as_int64(), progress[i - 1].at("processed").as_int64());
  }
  // Rows 4 to 7 do not exist at zoom 2, yet these tiles are stored and counted. The outline leaves
  // them out, so it shows 4 tiles where the total says 8.
  EXPECT_EQ(app_->OverlayInfo().Total, 8);
  EXPECT_EQ(app_->OverlayInfo().DataDir, data().string());
  // The preview redraws from what the overlay holds now.
  ASSERT_EQ(shell_.events("tiles:changed").size(), 1u);
  EXPECT_EQ(shell_.events("tiles:changed").back().at("total"), 8);

  // A package that is no zip: the import's error, logged.
  WriteFile(dir_ / "broken.zip", "not a zip");
  shell_.SetDialogAnswer((dir_ / "broken.zip").string());
  auto broken = app_->ImportMapPackage();
  ASSERT_FALSE(broken.has_value());
  // Compares against the returned error, so the log line must be that error behind the fixed
  // prefix.
  EXPECT_EQ(Log().back(), "error 导入地图包失败：" + broken.error().text());

  // A failing dialog is reported, not logged.
  shell_.SetDialogAnswer(std::unexpected(base::Error("no display")));
  const auto before_dialog = Log();
  auto failed = app_->ImportMapPackage();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "打开文件对话框失败：no display");
  EXPECT_EQ(Log(), before_dialog);

  EXPECT_EQ(shell_.events("tiles:changed").size(), 1u) << "failures change nothing";
  // The preview lists the map the import added, and outlines its tiles.
  EXPECT_EQ(json::serialize(ToJson(app_->OverlayTiles("pkg", 2).value())),
            R"({"tiles":[],"truncated":false})");
  auto outline = app_->OverlayTiles("a", 2);
  ASSERT_OK(outline);
  EXPECT_EQ(json::serialize(ToJson(*outline)),
            R"({"tiles":[[0,0],[0,1],[0,2],[0,3]],"truncated":false})")
      << "y 4 to 7 lie outside zoom 2 and name no tile";
  // Base and overlay are merged by map name. Map a has its base tile at zoom 1 and its imported
  // tiles at zoom 2, hence one entry spanning zooms 1 to 2 with the two counts kept apart.
  const auto preview = app_->PreviewMaps();
  ASSERT_EQ(preview.size(), 2u);
  EXPECT_EQ(preview[0].Name, "a");
  EXPECT_EQ(preview[0].BaseTiles, 1);
  EXPECT_EQ(preview[0].OverlayTiles, 8);
  EXPECT_EQ(preview[0].MinZoom, 1);
  EXPECT_EQ(preview[0].MaxZoom, 2);
  EXPECT_EQ(preview[1].Name, "b");
  // In the bounds below, column 0 of zoom 1 runs from longitude -180 to 0, and two rows reach the
  // Web Mercator limits of about 85.05 degrees north and south. The centre is the midpoint, -90
  // and 0.
  EXPECT_EQ(preview[1].OverlayTiles, 0);
  // b's two tiles are the west half of the world at zoom 1.
  EXPECT_EQ(
      json::serialize(ToJson(preview[1])),
      R"({"name":"b","baseTiles":2,"overlayTiles":0,"minzoom":1,"maxzoom":1,)"
      R"("bounds":[-1.8E2,-8.505112877980659E1,0E0,8.505112877980659E1],"center":[-9E1,0E0,1]})");
  ASSERT_OK(app_->ClearOverlay());
  EXPECT_EQ(Log().back(), "info 已清空地图资源覆盖层");
  EXPECT_EQ(app_->OverlayInfo().Total, 0);
  ASSERT_EQ(shell_.events("tiles:changed").size(), 2u);
  // The clear sends its own event with a total of 0, so the preview redraws without asking.
  EXPECT_EQ(shell_.events("tiles:changed").back().at("total"), 0);
  EXPECT_TRUE(app_->service().Overlay() != nullptr) << "the overlay stays mounted, now empty";
}

TEST_F(AppWiringTest, TheOutlineListsAZoomsFirstTilesInNumberOrderAndSaysWhenThereAreMore) {
  MakeDistribution();
  // One row of tiles longer than an outline lists, in a map of its own.
  std::map<std::string, tiles::Bytes> row;
  // Five tiles more than the limit, so cutting the list is visible. Sorted as text, m/15/10 comes
  // before m/15/9, so an outline taken in key order would fail the check on Tiles[10].
  for (std::size_t x = 0; x < App::kMaxOutlineTiles + 5; ++x) {
    row.emplace(fmt::format("m/15/{}/7.webp", x), WebP("t"));
  }
  row.emplace("m/14/0/0.webp", WebP("t"));
  // Written straight into the overlay file before Start, which mounts it; no import is needed.
  WriteStore(data() / "tiles.dat", row);
  Start();
  ASSERT_TRUE(WaitForLoader());

  auto outline = app_->OverlayTiles("m", 15);
  ASSERT_OK(outline);
  ASSERT_EQ(outline->Tiles.size(), App::kMaxOutlineTiles);
  EXPECT_TRUE(outline->Truncated);
  EXPECT_EQ(outline->Tiles.front(), std::pair(0u, 7u));
  EXPECT_EQ(outline->Tiles[10], std::pair(10u, 7u)) << "by number: 10 after 9, not after 1";
  // Columns 0 to kMaxOutlineTiles - 1 are listed, and the five highest are cut off.
  EXPECT_EQ(outline->Tiles.back(), std::pair(std::uint32_t{App::kMaxOutlineTiles - 1}, 7u));
  // The limit applies to the requested zoom alone: the single tile of zoom 14 is complete even
  // though zoom 15 overflows.
  EXPECT_EQ(json::serialize(ToJson(app_->OverlayTiles("m", 14).value())),
            R"({"tiles":[[0,0]],"truncated":false})");
  const auto preview = app_->PreviewMaps();
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_EQ(preview[2].Name, "m");
  // The preview counts every tile and knows no limit: the long row has kMaxOutlineTiles + 5 tiles,
  // and zoom 14 adds one.
  EXPECT_EQ(preview[2].OverlayTiles, static_cast<std::int64_t>(App::kMaxOutlineTiles + 6));
}

// Each import of the same package leaves the tiles it replaces unreferenced;
// once they are most of a large overlay, the window compacts it and says so.
// The compaction is a task of its own: the import that starts it returns its
// result while the copy is held back here.
TEST_F(AppWiringTest, AMostlyUnreferencedOverlayIsCompactedAfterTheImportReturns) {
  MakeDistribution();
  Start();
  ASSERT_TRUE(WaitForLoader());
  std::vector<tiles::fixtures::ZipItem> items;
  for (int i = 0; i < 9; ++i) {
    auto body = WebP("big" + std::to_string(i));
    // Nine bodies of 4,000,000 bytes make 36,000,000 bytes a round. The valid beginning stays in
    // front of the filler, so the import still takes them as WebP.
    body.resize(4'000'000, static_cast<std::uint8_t>(i));
    items.push_back({fmt::format("big/5/0/{}.webp", i), std::string(body.begin(), body.end())});
  }
  tiles::fixtures::WriteZip(dir_ / "big.zip", items);
  shell_.SetDialogAnswer((dir_ / "big.zip").string());
  const auto overlay_file = data() / "tiles.dat";
  const auto compacted_line = "info 已整理地图资源更新文件：回收 ";
  auto compacted = [&] {
    return std::ranges::any_of(Log(),
                               [&](const std::string& l) { return l.starts_with(compacted_line); });
  };
  // 36 MB a round: only the third leaves more than half of the file, and
  // over 64 MiB, unreferenced.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Replacing tiles appends to the file. After round 2 it holds about 72 MB with 36 MB
    // unreferenced, which is below 64 MiB (67.1 MB). After round 3 it is 72 MB of 108 MB, past
    // both thresholds.
    ASSERT_OK(app_->ImportMapPackage());
    EXPECT_GT(fs::file_size(overlay_file), round * 36'000'000u);
  }

  // Only a compaction writes into a temporary file beside the overlay; its
  // copy waits in the write hook until the import's result is in hand.
  auto copying = [&] {
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().filename().string().starts_with("tiles.dat.tmp-")) return true;
    }
    return false;
  };
  // The hook gets its own copy of the shared future, while the other names are captured by
  // reference. It must therefore be removed before this test's variables go away, as is done
  // further down.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  app_->service().Overlay()->OnWriteData([&, released] {
    // The hook also runs for the import's own writes. Those must pass freely, and they are
    // recognised by the absence of a temporary file.
    if (!copying()) return;
    held = true;
    // The wait has a limit: if the import waited for the compaction, the release below would not
    // be reached, and the test should fail instead of hanging.
    released.wait_for(::orlenta::testing::kEventuallyPatience);
  });
  const auto tiles_changed = shell_.events("tiles:changed").size();
  // Returning here while the copy is held shows that the import does not wait for the compaction.
  ASSERT_OK(app_->ImportMapPackage());
  ASSERT_TRUE(Eventually([&] { return held.load(); })) << "the compaction started";
  EXPECT_FALSE(compacted());
  EXPECT_EQ(shell_.events("tiles:changed").size(), tiles_changed + 1) << "the import's";
  release.set_value();

  ASSERT_TRUE(WaitForLog(compacted_line));
  // The event is awaited separately because it may reach the shell after the log line has been
  // written.
  EXPECT_TRUE(Eventually([&] {
    return shell_.events("tiles:changed").size() == tiles_changed + 2;
  })) << "the page is told the smaller size";
  app_->service().Overlay()->OnWriteData({});
  // One round of live tiles is 36,000,000 bytes, and the remaining million leaves room for the
  // store's own records.
  EXPECT_LT(fs::file_size(overlay_file), 37'000'000u);
  // Reads through the mounted overlay after the file was replaced, so the store must have moved on
  // to the compacted file with its tiles intact.
  auto tile = app_->service().Overlay()->Get("big/5/0/8.webp");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->size(), 4'000'000u);
}

TEST_F(AppWiringTest, AnUnreadableOverlayIsKeptAsideAndAnImportReplacesIt) {
  MakeDistribution();
  WriteFile(data() / "tiles.dat", "an old format");
  // An older backup already takes the first name, so the file must move to tiles.dat.bak.1 and the
  // old backup must survive.
  WriteFile(data() / "tiles.dat.bak", "an earlier backup");
  Start();
  ASSERT_TRUE(WaitForLoader());
  const fs::path overlay = data() / "tiles.dat";
  const fs::path backup = data() / "tiles.dat.bak.1";
  const auto log = Log();
  ASSERT_GE(log.size(), 4u);
  // The overlay is opened before the base map is loaded, so both warnings come between the banner
  // and the loading line.
  EXPECT_THAT(log[1],
              StartsWith("warn 加载地图资源更新层失败：地图资源更新文件 " + overlay.string() +
                         " 格式不兼容（旧版本格式），请重新导入地图包覆盖它："));
  EXPECT_EQ(log[2], "warn 已将无法读取的地图资源更新文件移至 " + backup.string() +
                        "，新的导入将写入 " + overlay.string());
  EXPECT_EQ(log[3], "info 正在加载地图数据...");
  EXPECT_EQ(ReadFile(backup), "an old format");
  EXPECT_EQ(ReadFile(data() / "tiles.dat.bak"), "an earlier backup");

  // The length 15 is given explicitly because the text contains zero bytes, at which a plain C
  // string would end: 4 for RIFF, 4 zeros, 4 for WEBP and 3 for "new".
  tiles::fixtures::WriteZip(dir_ / "package.zip",
                            {{"pkg/z/1/0/0.webp", std::string("RIFF\0\0\0\0WEBPnew", 15)}});
  shell_.SetDialogAnswer((dir_ / "package.zip").string());
  auto imported = app_->ImportMapPackage();
  ASSERT_OK(imported);
  EXPECT_EQ(imported->Imported, 1);
  // Opening the file afresh shows that the tile is on disk under the original name and that
  // nothing of the old content was carried over.
  auto reopened = tiles::Store::OpenStore(overlay, Key());
  ASSERT_OK(reopened);
  EXPECT_EQ((*reopened)->Count(), 1);
}

TEST_F(AppWiringTest, AnOverlayThatFailsForAnotherReasonStaysWhereItIsAndUnmounted) {
  MakeDistribution();
  const fs::path overlay = data() / "tiles.dat";
  struct Case {
    const char* name;
    std::function<void(AppWiringTest&)> prepare;
    // Adjusts the settings before NewApp, for a cause that lies in the key and not in the file.
    std::function<void(config::DeploySettings&)> settings;
    std::string warning;  // the startup warning's beginning
  };
  const std::vector<Case> cases = {
      {"no data key",
       [&](AppWiringTest& t) {
         t.WriteStore(overlay, {{"z/1/0/0.webp", WebP("kept")}});
       },
       [](config::DeploySettings& s) {
         s.DataKey.clear();
         s.DataIV = {};
       },
       "warn 加载地图资源更新层失败：AES 密钥无效："},
      {"a folder in its place", [&](AppWiringTest&) { fs::create_directories(overlay / "inside"); },
       [](config::DeploySettings&) {}, "warn 加载地图资源更新层失败：地图数据文件路径是目录："},
      {"another key",
       [&](AppWiringTest& t) {
         t.WriteStore(overlay, {{"z/1/0/0.webp", WebP("kept")}}, t.WrongKey());
       },
       [](config::DeploySettings&) {},
       "warn 加载地图资源更新层失败：数据密钥与地图数据文件不匹配：" + overlay.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case leaves a folder with something in it, which remove_all clears and a plain remove
    // would not.
    fs::remove_all(overlay);
    c.prepare(*this);
    // A folder has no content to compare, so the text stays empty and the comparison below is
    // skipped for that case.
    const auto before = fs::is_regular_file(overlay) ? ReadFile(overlay) : "";
    auto settings = testing::TestSettings();
    c.settings(settings);
    app_ = App::NewApp(settings, AppOptions{data(), cloudflared(), "127.0.0.1:0"});
    app_->startup(shell_);
    // The loading task is not awaited: the overlay is mounted within startup, so its warning is
    // already logged when startup returns.
    app_->shutdown(shell_);
    const auto log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_THAT(log[1], StartsWith(c.warning));
    // An incompatible format is the one cause that moves the file aside. A wrong or absent key
    // must not be taken for it, since the tiles are still good.
    EXPECT_THAT(log, ::testing::Not(::testing::Contains(HasSubstr("格式不兼容"))));
    EXPECT_THAT(log, ::testing::Not(::testing::Contains(HasSubstr(".bak"))));
    EXPECT_FALSE(fs::exists(data() / "tiles.dat.bak"));
    EXPECT_TRUE(fs::exists(overlay));
    if (!before.empty()) {
      EXPECT_EQ(ReadFile(overlay), before);
    }
    // Without this, an import could write into a file the application was unable to read.
    EXPECT_EQ(app_->service().Overlay(), nullptr) << "the overlay stays unmounted";
    app_.reset();
  }

  // With the cause mended, a restart serves the tiles the file held.
  fs::remove_all(overlay);
  // The same tile under the right key, opened by an application with the ordinary settings.
  WriteStore(overlay, {{"z/1/0/0.webp", WebP("kept")}});
  Start();
  ASSERT_NE(app_->service().Overlay(), nullptr);
  EXPECT_EQ(app_->OverlayInfo().Total, 1);
}

TEST_F(AppWiringTest, ClosingTheWindowCancelsAnImportAndKeepsOnlyWholeBatches) {
  MakeDistribution();
  Start();
  ASSERT_TRUE(WaitForLoader());
  // 1,100 tiles: the first batch of 512 is written, then the window closes.
  std::vector<tiles::fixtures::ZipItem> items;
  for (int i = 0; i < 1100; ++i) {
    const auto body = WebP("tile" + std::to_string(i));
    items.push_back({fmt::format("pkg/a/2/0/{}.webp", i), std::string(body.begin(), body.end())});
  }
  tiles::fixtures::WriteZip(dir_ / "package.zip", items);
  shell_.SetDialogAnswer((dir_ / "package.zip").string());
  std::promise<void> reached, closed;
  std::shared_future<void> closed_future = closed.get_future().share();
  // The callback runs on the importing thread and holds it inside emit. At 600 tiles the first
  // batch of 512 is on disk and the second, due at 1,024, is not. The promise can be set just
  // once, so 600 must be reported once.
  shell_.OnEmit([&](std::string_view event, const json::value& payload) {
    if (event == "import:progress" && payload.at("processed").as_int64() == 600) {
      reached.set_value();
      closed_future.wait();
    }
  });
  // Starts out as a success, so the check at the end fails unless the import itself stored an
  // error.
  base::Result<tiles::ImportResult> imported = tiles::ImportResult{};
  // The import needs a thread of its own, since it stays blocked until the main thread has closed
  // the window.
  std::thread call([&] { imported = app_->ImportMapPackage(); });
  reached.get_future().wait();
  // The import is still held in the callback at this point, so shutdown must return without
  // waiting for it; otherwise neither side could go on.
  app_->shutdown(shell_);
  const auto log_at_close = Log();
  const std::size_t events_at_close = shell_.events().size();
  closed.set_value();
  // The result may be read, and the application destroyed, once the thread has ended, because the
  // thread uses both.
  call.join();
  // The log closed with the window: the import's end reaches neither the
  // log nor the closed window.
  EXPECT_EQ(Log(), log_at_close);
  EXPECT_EQ(shell_.events().size(), events_at_close);
  app_.reset();

  ASSERT_FALSE(imported.has_value()) << "the import ran on after the window closed";
  // The kind is checked so that a cancelled import is not confused with one that failed over its
  // package.
  EXPECT_TRUE(imported.error().Is(base::ErrorKind::Cancelled)) << imported.error().text();
  auto overlay = tiles::Store::OpenStore(data() / "tiles.dat", Key());
  ASSERT_OK(overlay);
  // Tiles 513 to 600 had been processed but belonged to an unfinished batch, so they are dropped.
  // The file opens normally with whole batches.
  EXPECT_EQ((*overlay)->Count(), 512) << "only the batch written before the close";
}

}  // namespace
}  // namespace orlenta::app

namespace orlenta::app {
namespace {

// A release host that sends its asset slowly: the download is still running
// when the window closes.
TEST_F(AppFixture, ShutdownAbandonsACloudflaredDownloadAndLeavesNoFileBehind) {
  // Every request gets the same large body, whatever its path, so the download also starts without
  // a usable digest from the API address.
  orlenta::testing::TestHttpServer releases([](const orlenta::testing::TestRequest&) {
    orlenta::testing::TestResponse response;
    response.body.assign(32 * 1024 * 1024, 'x');
    response.piece_size = 64 * 1024;
    // 32 MiB in pieces of 64 KiB are 512 pieces; at 50 ms each the transfer takes about 25
    // seconds, far longer than the test needs to reach shutdown.
    response.piece_delay = std::chrono::milliseconds(50);
    return response;
  });
  WriteStore(data() / "maps.dat", {{"a/1/0/0.webp", WebP("tile")}});
  auto settings = testing::TestSettings();
  settings.ReleaseDownloadBase = releases.url("/releases");
  settings.ReleaseAPIBase = releases.url("/api");
  app_ = App::NewApp(settings, AppOptions{data(), cloudflared(), "127.0.0.1:0"});
  app_->startup(shell_);
  ASSERT_TRUE(WaitForLog("info 未找到 cloudflared，开始下载..."));
  // The log line comes before the first byte. Waiting for progress as well makes sure a transfer
  // is under way when it is abandoned.
  EXPECT_TRUE(Eventually([&] { return !shell_.events("download:progress").empty(); }));

  app_->shutdown(shell_);
  const auto progress = shell_.events("download:progress");
  ASSERT_FALSE(progress.empty());
  // An abandoned download sends no closing event: the last one the page saw still says unfinished.
  EXPECT_EQ(progress.back().at("finished"), false);
  EXPECT_FALSE(fs::exists(cloudflared()));
  std::vector<std::string> left;
  // The folder may not exist at all, and iterating over it would then throw. If it exists it must
  // be empty, which also rules out a partly written temporary file.
  if (fs::exists(cloudflared().parent_path())) {
    for (const auto& entry : fs::directory_iterator(cloudflared().parent_path()))
      left.push_back(entry.path().string());
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  // Closing the window is not a failure of the download, so the log must not report one.
  for (const auto& line : Log())
    EXPECT_EQ(line.find("准备 cloudflared 失败"), std::string::npos) << line;
  app_.reset();
}

}  // namespace
}  // namespace orlenta::app
