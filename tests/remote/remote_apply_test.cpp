#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "remote_test_fixture.h"
#include "support/expect_ok.h"

namespace orlenta::tiles::fixtures {
namespace {

using RemoteApplyTest = RemoteTest;

std::string body(std::size_t n, char fill = 'x') { return webpBody(n, fill); }

std::string got(const std::shared_ptr<Store>& store, const std::string& key) {
  auto data = store->Get(key);
  return data ? std::string(data->begin(), data->end()) : "<none>";
}

TEST_F(RemoteApplyTest, DownloadsWhatTheCheckFoundAndRecordsItsTags) {
  auto base = makeStore("maps.dat",
                        {{"m/a.webp", body(20)}, {"m/b.webp", body(20)}, {"m/c.webp", body(20)}});
  auto overlay = makeStore("tiles.dat", {});
  serve("m/a.webp", {.body = body(20), .etag = "\"a\""});                     // unchanged
  serve("m/b.webp", {.body = body(30, 'b'), .etag = "\"b\"", .gzip = true});  // changed
  serve("m/c.webp", {.body = body(40, 'c')});                                 // changed, no tag

  auto u = updater(base, overlay);
  auto checked = u->Check(tilesBase(), "m", false);
  ASSERT_TRUE(checked.Ok());
  EXPECT_EQ(checked.Value.Updatable, 2);
  server.clearRequests();

  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> calls;
  auto applied = u->Apply(
      tilesBase(), "m", false,
      [&](std::int64_t d, std::int64_t t, std::int64_t b) { calls.emplace_back(d, t, b); });
  ASSERT_TRUE(applied.Ok()) << applied.Err->text();
  const ImportResult& r = applied.Value;
  EXPECT_EQ(r.Imported, 2);
  EXPECT_EQ(r.Skipped, 0);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(r.Maps, std::optional(std::vector<std::string>{"m"}));
  EXPECT_EQ(r.Bytes, 70);
  EXPECT_FALSE(r.Details.has_value());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::get<0>(calls[0]), 1);
  EXPECT_EQ(calls[1], std::make_tuple(std::int64_t{2}, std::int64_t{2}, std::int64_t{70}));

  // No probe was repeated; the bodies were fetched once each, gzip unpacked.
  EXPECT_EQ(server.count("HEAD"), 0u);
  EXPECT_EQ(server.count("GET"), 2u);
  for (const auto& req : server.requests())
    EXPECT_NE(req.acceptEncoding.find("gzip"), std::string::npos);
  EXPECT_EQ(got(overlay, "m/b.webp"), body(30, 'b'));
  EXPECT_EQ(got(overlay, "m/c.webp"), body(40, 'c'));
  EXPECT_EQ(overlay->Count(), 2);

  // The tag from the check is recorded; the tile without one is not.
  auto saved = loadRemoteState(statePath);
  EXPECT_EQ(saved->Tiles, (std::map<std::string, RemoteTile, std::less<>>{
                              {"m/a.webp", {"\"a\"", 20}}, {"m/b.webp", {"\"b\"", 30}}}));

  // A following check sees b unchanged by its tag and c by its size.
  auto next = updater(base, overlay)->Check(tilesBase(), "m", false);
  EXPECT_EQ(next.Value.Unchanged, 3);
  EXPECT_EQ(next.Value.Updatable, 0);
}

TEST_F(RemoteApplyTest, WithoutAMatchingPlanChecksFirstWithoutProgress) {
  auto base = makeStore("maps.dat", {{"m/a.webp", body(20)}, {"n/a.webp", body(20)}});
  auto overlay = makeStore("tiles.dat", {});
  serve("m/a.webp", {.body = body(25), .etag = "\"a\""});
  serve("n/a.webp", {.body = body(25), .etag = "\"n\""});

  auto u = updater(base, overlay);
  ASSERT_TRUE(u->Check(tilesBase(), "n", false).Ok());  // another scope
  server.clearRequests();
  int calls = 0;
  auto applied =
      u->Apply(tilesBase(), "m", false, [&](std::int64_t, std::int64_t, std::int64_t) { ++calls; });
  ASSERT_TRUE(applied.Ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(server.count("HEAD"), 1u);
  EXPECT_EQ(server.count("GET"), 1u);
  EXPECT_EQ(u->plan()->scope, (RemoteScope{tilesBase(), "m", false}));
  EXPECT_EQ(loadRemoteState(statePath)->Tiles.count("m/a.webp"), 1u);
}

TEST_F(RemoteApplyTest, NothingPendingWritesNothing) {
  auto base = makeStore("maps.dat", {{"m/a.webp", body(20)}});
  auto overlay = makeStore("tiles.dat", {});
  serve("m/a.webp", {.body = body(20)});
  // Without an overlay too: there is nothing to write.
  for (auto target : {overlay, std::shared_ptr<Store>()}) {
    auto applied = updater(base, target)->Apply(tilesBase(), "m", false);
    ASSERT_TRUE(applied.Ok());
    EXPECT_EQ(applied.Value.Imported + applied.Value.Failed + applied.Value.Bytes, 0);
    EXPECT_EQ(applied.Value.Maps, std::optional(std::vector<std::string>{}));
  }
  EXPECT_EQ(server.count("GET"), 0u);
  EXPECT_EQ(overlay->Count(), 0);
  EXPECT_FALSE(std::filesystem::exists(overlay->Path()));
}

TEST_F(RemoteApplyTest, BodiesAreCheckedForSizeAndSignature) {
  const std::size_t limit = 4'194'304;
  struct Case {
    std::string key;
    FakeTile tile;
    std::string detail;  // empty: accepted
  };
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
  const std::vector<Case> cases = {
      {"m/limit.webp", {.body = body(limit)}, ""},
      {"m/gzip.webp", {.body = body(5000), .gzip = true}, ""},
      {"m/over.webp",
       {.body = body(limit + 1)},
       "m/over.webp 下载失败：远端文件超过 4194304 字节上限"},
      {"m/gzover.webp",
       {.body = body(limit + 1), .gzip = true},
       "m/gzover.webp 下载失败：远端文件超过 4194304 字节上限"},
      {"m/short.webp",
       {.body = "RIFF1234WEB"},
       "m/short.webp 下载失败：远端内容不是合法的 WebP 文件"},
      {"m/png.webp", {.body = png}, "m/png.webp 下载失败：远端内容不是合法的 WebP 文件"},
  };
  std::map<std::string, std::string> local;
  for (const auto& c : cases) {
    local[c.key] = body(12);
    serve(c.key, c.tile);
  }
  local["m/gone.webp"] = body(12);
  serve("m/gone.webp", {.body = body(13)});
  auto base = makeStore("maps.dat", local);
  auto overlay = makeStore("tiles.dat", {});
  auto u = updater(base, overlay);
  ASSERT_EQ(u->Check(tilesBase(), "m", false).Value.Updatable, 7);
  server.remove(at("m/gone.webp"));  // vanishes between check and download

  auto applied = u->Apply(tilesBase(), "m", false);
  ASSERT_TRUE(applied.Ok());
  EXPECT_EQ(applied.Value.Imported, 2);
  EXPECT_EQ(applied.Value.Failed, 5);
  EXPECT_EQ(applied.Value.Bytes, static_cast<std::int64_t>(limit + 5000));
  std::set<std::string> details(applied.Value.Details->begin(), applied.Value.Details->end());
  std::set<std::string> want{"m/gone.webp 下载失败：状态码 404"};
  for (const auto& c : cases) {
    if (!c.detail.empty()) want.insert(c.detail);
  }
  EXPECT_EQ(details, want);
  EXPECT_EQ(got(overlay, "m/gzip.webp"), body(5000));
  EXPECT_EQ(overlay->Get("m/limit.webp")->size(), limit);
  EXPECT_EQ(overlay->Count(), 2);
}

TEST_F(RemoteApplyTest, TwentyFiveFailuresKeepTwentyDetailsWithoutSummary) {
  std::map<std::string, std::string> local;
  for (int i = 0; i < 25; ++i) {
    const std::string key = "m/" + std::to_string(i) + ".webp";
    local[key] = body(12);
    serve(key, {.body = "not a webp image"});
  }
  auto applied = updater(makeStore("maps.dat", local), makeStore("tiles.dat", {}))
                     ->Apply(tilesBase(), "m", false);
  ASSERT_TRUE(applied.Ok());
  EXPECT_EQ(applied.Value.Failed, 25);
  EXPECT_EQ(applied.Value.Imported, 0);
  ASSERT_TRUE(applied.Value.Details.has_value());
  EXPECT_EQ(applied.Value.Details->size(), 20u);
  for (const auto& line : *applied.Value.Details) {
    EXPECT_TRUE(line.ends_with(" 下载失败：远端内容不是合法的 WebP 文件")) << line;
  }
}

TEST_F(RemoteApplyTest, ForceFetchesEverythingAgain) {
  auto base = makeStore("maps.dat", {{"m/a.webp", body(20)}, {"m/b.webp", body(20)}});
  auto overlay = makeStore("tiles.dat", {});
  serve("m/a.webp", {.body = body(20, 'A'), .etag = "\"a\""});
  serve("m/b.webp", {.body = body(20, 'B'), .etag = "\"b\""});
  ASSERT_TRUE(updater(base, overlay)->Check(tilesBase(), "m", false).Ok());  // both unchanged
  auto applied = updater(base, overlay)->Apply(tilesBase(), "m", true);
  ASSERT_TRUE(applied.Ok());
  EXPECT_EQ(applied.Value.Imported, 2);
  EXPECT_EQ(got(overlay, "m/a.webp"), body(20, 'A'));
  EXPECT_EQ(loadRemoteState(statePath)->Tiles.size(), 2u);
}

TEST_F(RemoteApplyTest, NoOverlayFailsBeforeAnythingIsWritten) {
  auto base = makeStore("maps.dat", {{"m/a.webp", body(20)}});
  serve("m/a.webp", {.body = body(30), .etag = "\"a\""});
  auto applied = updater(base, nullptr)->Apply(tilesBase(), "m", false);
  ASSERT_FALSE(applied.Ok());
  EXPECT_EQ(applied.Err->text(), "地图资源覆盖层未就绪");
  EXPECT_EQ(server.count("GET"), 0u);
  EXPECT_FALSE(std::filesystem::exists(statePath));
}

TEST_F(RemoteApplyTest, FailedWriteRecordsNoTags) {
  auto base = makeStore("maps.dat", {{"m/a.webp", body(20)}});
  auto overlay = makeStore("tiles.dat", {});
  serve("m/a.webp", {.body = body(30), .etag = "\"a\""});
  auto u = updater(base, overlay);
  ASSERT_TRUE(u->Check(tilesBase(), "m", false).Ok());
  ASSERT_OK(overlay->Close());
  auto applied = u->Apply(tilesBase(), "m", false);
  ASSERT_FALSE(applied.Ok());
  EXPECT_TRUE(applied.Err->text().starts_with("写入覆盖层失败：")) << applied.Err->text();
  EXPECT_EQ(applied.Value.Imported, 1);
  EXPECT_EQ(applied.Value.Bytes, 0);
  EXPECT_TRUE(u->state().Tiles.empty());
  EXPECT_FALSE(std::filesystem::exists(statePath));
}

TEST_F(RemoteApplyTest, RecordThatCannotBeSavedAfterTheWriteKeepsTheTiles) {
  auto base = makeStore("maps.dat",
                        {{"m/a.webp", body(20)}, {"m/b.webp", body(20)}, {"m/c.webp", body(20)}});
  auto overlay = makeStore("tiles.dat", {});
  serve("m/a.webp", {.body = body(30, 'a'), .etag = "\"a\""});
  serve("m/b.webp", {.body = body(40, 'b')});
  serve("m/c.webp", {.body = body(50, 'c'), .etag = "\"c\""});
  auto u = updater(base, overlay);
  ASSERT_TRUE(u->Check(tilesBase(), "m", false).Ok());  // all updatable: nothing saved
  serve("m/c.webp", {.body = "not a webp body", .etag = "\"c\""});
  std::filesystem::create_directories(statePath / "in-the-way");

  auto applied = u->Apply(tilesBase(), "m", false);
  ASSERT_FALSE(applied.Ok());
  EXPECT_TRUE(applied.Err->text().starts_with("替换远端版本记录失败：")) << applied.Err->text();
  const ImportResult& r = applied.Value;
  EXPECT_EQ(r.Imported, 2);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_EQ(
      r.Details,
      std::optional(std::vector<std::string>{"m/c.webp 下载失败：远端内容不是合法的 WebP 文件"}));
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_EQ(r.Maps, std::optional(std::vector<std::string>{}));
  // The tiles are in the overlay and their tags in memory; the file is as it was.
  EXPECT_EQ(got(overlay, "m/a.webp"), body(30, 'a'));
  EXPECT_EQ(got(overlay, "m/b.webp"), body(40, 'b'));
  EXPECT_EQ(u->state().Tiles,
            (std::map<std::string, RemoteTile, std::less<>>{{"m/a.webp", {"\"a\"", 30}}}));
  EXPECT_TRUE(std::filesystem::is_directory(statePath));
}

TEST_F(RemoteApplyTest, AtMostSixteenRequestsAreInFlight) {
  std::map<std::string, std::string> tiles;
  for (int i = 0; i < 48; ++i) {
    const std::string key = "m/" + std::to_string(i) + ".webp";
    tiles[key] = body(20);
    serve(key, {.body = body(30), .etag = "\"" + std::to_string(i) + "\""});
  }
  auto base = makeStore("maps.dat", tiles);
  auto u = updater(base, makeStore("tiles.dat", {}));
  server.holdInBatches(16);

  auto checked = u->Check(tilesBase(), "m", false);
  ASSERT_TRUE(checked.Ok());
  EXPECT_EQ(checked.Value.Updatable, 48);
  EXPECT_EQ(server.count("HEAD"), 48u);
  EXPECT_EQ(server.mostInFlight(), 16u);

  server.clearRequests();
  auto applied = u->Apply(tilesBase(), "m", false);
  ASSERT_TRUE(applied.Ok()) << applied.Err->text();
  EXPECT_EQ(applied.Value.Imported, 48);
  EXPECT_EQ(server.count("GET"), 48u);
  EXPECT_EQ(server.mostInFlight(), 16u);
}

TEST_F(RemoteApplyTest, AStopSendsNoFurtherRequestAndWritesNothing) {
  std::map<std::string, std::string> tiles;
  for (int i = 0; i < 64; ++i) {
    const std::string key = "m/" + std::to_string(i) + ".webp";
    tiles[key] = body(20);
    serve(key, {.body = body(30), .etag = "\"new\""});
  }
  auto base = makeStore("maps.dat", tiles);
  auto overlay = makeStore("tiles.dat", {});
  auto u = updater(base, overlay);
  base::StopSignal closing;
  u->SetStop(&closing);
  ASSERT_EQ(u->Check(tilesBase(), "m", false).Value.Updatable, 64);
  server.clearRequests();

  // The window closes as the first download comes in.
  auto applied = u->Apply(tilesBase(), "m", false,
                          [&](std::int64_t, std::int64_t, std::int64_t) { closing.Raise(); });
  ASSERT_FALSE(applied.Ok());
  EXPECT_TRUE(applied.Err->Is(base::ErrorKind::Cancelled)) << applied.Err->text();
  EXPECT_LE(server.count("GET"), static_cast<std::size_t>(kRemoteWorkers))
      << "requests went on after the stop";
  EXPECT_EQ(overlay->Count(), 0);
  EXPECT_TRUE(u->state().Tiles.empty());

  // A check after the stop sends nothing at all.
  server.clearRequests();
  auto checked = u->Check(tilesBase(), "m", true);
  ASSERT_FALSE(checked.Ok());
  EXPECT_TRUE(checked.Err->Is(base::ErrorKind::Cancelled));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(RemoteApplyTest, FailedCheckGivesAZeroResult) {
  auto base = makeStore("maps.dat", {{"m/a.webp", body(20)}});
  auto applied = updater(base, makeStore("tiles.dat", {}))->Apply("ftp://x/", "m", false);
  ASSERT_FALSE(applied.Ok());
  EXPECT_EQ(applied.Err->text(), "远端地址只支持 http 或 https，收到 \"ftp\"");
  EXPECT_EQ(applied.Value.Imported + applied.Value.Failed + applied.Value.Bytes, 0);
}

}  // namespace
}  // namespace orlenta::tiles::fixtures
