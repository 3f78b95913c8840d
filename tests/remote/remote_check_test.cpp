#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "remote_test_fixture.h"
#include "support/expect_ok.h"

namespace orlenta::tiles::fixtures {
namespace {

using namespace std::chrono_literals;
using RemoteCheckTest = RemoteTest;

std::string body(std::size_t n) { return webpBody(n); }

base::HttpRequest headRequest(std::string url) {
  base::HttpRequest request;
  request.Method = base::HttpMethod::Head;
  request.URL = std::move(url);
  return request;
}

// Three tiles whose sizes, as the server declares them, match, differ, or
// are not declared at all.
class FirstAndLaterRuns : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    base = makeStore("maps.dat", {{"m/0/0/same.webp", body(100)},
                                  {"m/0/0/diff.webp", body(100)},
                                  {"m/0/0/nolen.webp", body(100)}});
    serve("m/0/0/same.webp", {.body = body(100), .etag = "\"s1\""});
    serve("m/0/0/diff.webp", {.body = body(120), .etag = "\"d1\""});
    serve("m/0/0/nolen.webp", {.body = body(100), .etag = "\"n1\"", .sendLength = false});
  }
  std::shared_ptr<Store> base;
};

TEST_F(FirstAndLaterRuns, FirstRunComparesDeclaredLengths) {
  auto u = updater(base);
  auto checked = u->Check(tilesBase(), "m", false);
  ASSERT_TRUE(checked.Ok()) << checked.Err->text();
  const RemoteCheckResult& r = checked.Value;
  EXPECT_EQ(r.BaseURL, tilesBase());
  EXPECT_EQ(r.MapName, "m");
  EXPECT_EQ(r.Total, 3);
  EXPECT_EQ(r.Updatable, 2);
  EXPECT_EQ(r.Unchanged, 1);
  EXPECT_EQ(r.NotFound + r.Failed, 0);
  EXPECT_EQ(r.Bytes, 120 - 1);
  EXPECT_TRUE(r.FirstRun);
  EXPECT_FALSE(r.CheckedAt.empty());

  auto plan = u->plan();
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->pending, (std::vector<std::string>{"m/0/0/diff.webp", "m/0/0/nolen.webp"}));
  EXPECT_EQ(plan->pendingETags.at("m/0/0/diff.webp"), (RemoteTile{"\"d1\"", 120}));
  EXPECT_EQ(plan->pendingETags.at("m/0/0/nolen.webp"), (RemoteTile{"\"n1\"", -1}));
  // Only the unchanged tile's tag reaches the record.
  auto saved = loadRemoteState(statePath);
  ASSERT_OK(saved);
  EXPECT_EQ(saved->BaseURL, tilesBase());
  EXPECT_EQ(saved->Tiles,
            (std::map<std::string, RemoteTile, std::less<>>{{"m/0/0/same.webp", {"\"s1\"", 100}}}));
  EXPECT_EQ(ReadFile(statePath), FormatRemoteState(u->state()));
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "HEAD");
    EXPECT_EQ(req.ifNoneMatch, "");
    EXPECT_EQ(req.userAgent, "vexlo");
    EXPECT_EQ(req.acceptEncoding, "");
  }
}

TEST_F(FirstAndLaterRuns, LaterRunAsksConditionally) {
  ASSERT_TRUE(updater(base)->Check(tilesBase(), "m", false).Ok());
  server.clearRequests();
  // The same bytes under a new tag: the server decides, not the size.
  serve("m/0/0/diff.webp", {.body = body(120), .etag = "\"d1\""});

  auto u = updater(base);
  auto again = u->Check(tilesBase(), "m", false);
  ASSERT_TRUE(again.Ok());
  EXPECT_FALSE(again.Value.FirstRun);
  EXPECT_EQ(again.Value.Unchanged, 1);
  EXPECT_EQ(again.Value.Updatable, 2);
  std::map<std::string, std::string> conditions;
  for (const auto& req : server.requests()) conditions[req.target] = req.ifNoneMatch;
  EXPECT_EQ(conditions.at(at("m/0/0/same.webp")), "\"s1\"");
  EXPECT_EQ(conditions.at(at("m/0/0/diff.webp")), "");

  // A new tag on the server with identical bytes still counts as changed.
  serve("m/0/0/same.webp", {.body = body(100), .etag = "\"s2\""});
  auto third = updater(base)->Check(tilesBase(), "m", false);
  EXPECT_EQ(third.Value.Unchanged, 0);
  EXPECT_EQ(third.Value.Updatable, 3);
}

TEST_F(FirstAndLaterRuns, IgnoredConditionsAndForceMakeEverythingUpdatable) {
  ASSERT_TRUE(updater(base)->Check(tilesBase(), "m", false).Ok());
  server.honourIfNoneMatch(false);
  auto ignored = updater(base)->Check(tilesBase(), "m", false);
  EXPECT_EQ(ignored.Value.Updatable, 3);

  server.honourIfNoneMatch(true);
  server.clearRequests();
  auto forced = updater(base)->Check(tilesBase(), "m", true);
  EXPECT_EQ(forced.Value.Updatable, 3);
  EXPECT_EQ(forced.Value.Unchanged, 0);
  for (const auto& req : server.requests()) EXPECT_EQ(req.ifNoneMatch, "") << req.target;
}

TEST_F(FirstAndLaterRuns, TagCarriedByA304ReplacesTheStoredOne) {
  ASSERT_TRUE(updater(base)->Check(tilesBase(), "m", false).Ok());
  // The server renamed the same content and still recognises the old name.
  serve("m/0/0/same.webp", {.body = body(100), .etag = "W/\"s2\"", .olderETags = {"\"s1\""}});
  server.clearRequests();
  auto r = updater(base)->Check(tilesBase(), "m", false);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value.Unchanged, 1);
  EXPECT_EQ(loadRemoteState(statePath)->Tiles.at("m/0/0/same.webp").ETag, "W/\"s2\"");

  server.clearRequests();
  ASSERT_TRUE(updater(base)->Check(tilesBase(), "m", false).Ok());
  for (const auto& req : server.requests()) {
    if (req.target == at("m/0/0/same.webp")) {
      EXPECT_EQ(req.ifNoneMatch, "W/\"s2\"");
    }
  }
}

// A length the response cannot be trusted with fails the tile, whatever the
// sizes; it is never taken for a missing length (which means updatable).
TEST_F(RemoteCheckTest, MalformedContentLengthFailsTheTile) {
  auto base = makeStore("maps.dat", {{"m/a.webp", body(100)}});
  const struct {
    std::vector<std::string> lengths;
    bool fails;
  } cases[] = {
      {{"abc"}, true},  {{"12abc"}, true},       {{"-1"}, true},       {{""}, true},
      {{"+100"}, true}, {{"1 00"}, true},        {{"100, 100"}, true}, {{"100", "120"}, true},
      {{"100"}, false}, {{"100", "100"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lengths));
    std::filesystem::remove(statePath);  // every case is a first run
    serve("m/a.webp", {.body = body(100), .etag = "\"a\"", .contentLengths = c.lengths});
    auto u = updater(base);
    auto r = u->Check(tilesBase(), "m", false);
    if (!c.fails) {
      ASSERT_TRUE(r.Ok()) << r.Err->text();
      EXPECT_EQ(r.Value.Failed, 0);
      EXPECT_EQ(r.Value.Unchanged, 1);
      EXPECT_EQ(r.Value.Updatable, 0);
      continue;
    }
    // The only tile failed: the check itself fails, with the tile's reason.
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(
        r.Err->text().starts_with("远端检查全部失败（共 1 张）：请求 /tiles/m/a.webp 失败："))
        << r.Err->text();
    auto failed = u->DoRequest(headRequest(tilesBase() + "m/a.webp"), "/tiles/m/a.webp");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("请求 /tiles/m/a.webp 失败："))
        << failed.error().text();
    EXPECT_NE(failed.error().text().find("Content-Length"), std::string::npos)
        << failed.error().text();
  }
}

TEST_F(RemoteCheckTest, RecordThatCannotBeSavedStillGivesTheFullResult) {
  auto base = makeStore("maps.dat",
                        {{"m/a.webp", body(20)}, {"m/b.webp", body(20)}, {"m/c.webp", body(20)}});
  serve("m/a.webp", {.body = body(20), .etag = "\"a\""});
  serve("m/b.webp", {.body = body(30), .etag = "\"b\""});
  auto u = updater(base);
  // Something that cannot be renamed over now stands where the record goes.
  std::filesystem::create_directories(statePath / "in-the-way");

  auto r = u->Check(tilesBase(), "m", false);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err->text().starts_with("替换远端版本记录失败：")) << r.Err->text();
  EXPECT_EQ(r.Value.BaseURL, tilesBase());
  EXPECT_EQ(r.Value.Total, 3);
  EXPECT_EQ(r.Value.Unchanged, 1);
  EXPECT_EQ(r.Value.Updatable, 1);
  EXPECT_EQ(r.Value.NotFound, 1);
  EXPECT_EQ(r.Value.Bytes, 30);
  EXPECT_TRUE(r.Value.FirstRun);
  EXPECT_FALSE(r.Value.CheckedAt.empty());
  // The plan is in place and the tag is kept in memory.
  ASSERT_NE(u->plan(), nullptr);
  EXPECT_EQ(u->plan()->pending, std::vector<std::string>{"m/b.webp"});
  EXPECT_EQ(u->state().Tiles.at("m/a.webp").ETag, "\"a\"");
  EXPECT_TRUE(std::filesystem::is_directory(statePath));
}

TEST_F(RemoteCheckTest, NotFoundAndOtherStatuses) {
  auto base = makeStore("maps.dat",
                        {{"m/1.webp", body(20)}, {"m/2.webp", body(20)}, {"m/3.webp", body(20)}});
  serve("m/1.webp", {.body = body(20), .etag = "\"1\""});
  serve("m/3.webp", {.body = body(20), .status = 403});
  ASSERT_TRUE(updater(base)->Check(tilesBase(), "m", false).Ok());

  server.remove(at("m/1.webp"));
  auto r = updater(base)->Check(tilesBase(), "m", false);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value.NotFound, 2);
  EXPECT_EQ(r.Value.Failed, 1);
  EXPECT_EQ(r.Value.Updatable + r.Value.Unchanged, 0);
  // A missing tile keeps its tag.
  EXPECT_EQ(loadRemoteState(statePath)->Tiles.count("m/1.webp"), 1u);
}

TEST_F(RemoteCheckTest, CandidatesAndLocalSizes) {
  auto base = makeStore("maps.dat", {{"m/1/2/a.webp", body(20)},
                                     {"m/1/2/b.WEBP", body(20)},
                                     {"m/1/2/c.png", body(20)},
                                     {"m/1/2/d", body(20)},
                                     {"m/1.webp/2/e", body(20)},
                                     {"m/1/2/over.webp", body(20)},
                                     {"n/1/2/a.webp", body(20)},
                                     {"top.webp", body(20)}});
  auto overlay = makeStore("tiles.dat", {{"m/1/2/over.webp", body(30)}, {"o/only.webp", body(20)}});
  for (const std::string key :
       {"m/1/2/a.webp", "m/1/2/b.WEBP", "m/1/2/c.png", "m/1/2/d", "m/1.webp/2/e", "m/1/2/over.webp",
        "n/1/2/a.webp", "top.webp", "o/only.webp"}) {
    serve(key, {.body = body(20), .etag = "\"" + key + "\""});
  }

  auto r = updater(base, overlay)->Check(tilesBase(), "m", false);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value.Total, 3);      // a, b, over
  EXPECT_EQ(r.Value.Unchanged, 2);  // a and b match by size
  server.clearRequests();
  auto all = updater(base, overlay)->Check(tilesBase(), "", false);
  EXPECT_EQ(all.Value.Total, 5);  // and n/1/2/a.webp, top.webp
  std::set<std::string> probed;
  for (const auto& req : server.requests()) probed.insert(req.target);
  EXPECT_EQ(probed,
            (std::set<std::string>{at("m/1/2/a.webp"), at("m/1/2/b.WEBP"), at("m/1/2/over.webp"),
                                   at("n/1/2/a.webp"), at("top.webp")}));

  // The overlay's size decides for "over".
  auto u = updater(base, overlay);
  ASSERT_TRUE(u->Check(tilesBase(), "m", false).Ok());
  EXPECT_EQ(u->plan()->pending, (std::vector<std::string>{"m/1/2/over.webp"}));
}

TEST_F(RemoteCheckTest, BaseTileOfSizeZeroIsNoLocalCopy) {
  // Writes never store empty tiles, so the file is made by hand: the magic,
  // no data, the index and its length.
  const std::string index = R"({"m/empty.webp":{"offset":8,"size":0}})";
  std::string file = std::string("TILEMAP\x01", 8) + index;
  const auto n = static_cast<std::uint32_t>(index.size());
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  WriteFile(dir / "data" / "maps.dat", file);
  auto base = makeStore("maps.dat", {});
  ASSERT_EQ(base->Count(), 1);
  serve("m/empty.webp", {.body = "", .etag = "\"e\""});
  auto r = updater(base)->Check(tilesBase(), "m", false);
  EXPECT_EQ(r.Value.Updatable, 1);
  EXPECT_EQ(r.Value.Bytes, 0);
}

TEST_F(RemoteCheckTest, RefusalsSendNothing) {
  auto base = makeStore("maps.dat", {{"m/1.webp", body(20)}});
  auto u = updater(base);
  auto noMap = u->Check(tilesBase(), "zz", false);
  ASSERT_FALSE(noMap.Ok());
  EXPECT_EQ(noMap.Err->text(), "本地没有地图 zz 的瓦片");
  auto ftp = u->Check("ftp://127.0.0.1/", "m", false);
  ASSERT_FALSE(ftp.Ok());
  EXPECT_EQ(ftp.Err->text(), "远端地址只支持 http 或 https，收到 \"ftp\"");
  EXPECT_EQ(ftp.Value.Total, 0);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(statePath));
}

TEST_F(RemoteCheckTest, NewBaseAddressStartsANewRecord) {
  auto base = makeStore("maps.dat", {{"m/1.webp", body(20)}});
  serve("m/1.webp", {.body = body(20), .etag = "\"1\""});
  ASSERT_TRUE(updater(base)->Check(tilesBase(), "m", false).Ok());

  // The same server typed with blanks is another base address; requests
  // still go to the trimmed one.
  const std::string padded = "  " + tilesBase() + " ";
  auto r = updater(base)->Check(padded, "m", false);
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(r.Value.FirstRun);
  EXPECT_EQ(r.Value.Unchanged, 1);
  auto saved = loadRemoteState(statePath);
  EXPECT_EQ(saved->BaseURL, padded);
  EXPECT_EQ(saved->Tiles.size(), 1u);
  for (const auto& req : server.requests()) EXPECT_EQ(req.ifNoneMatch, "");
}

TEST_F(RemoteCheckTest, ProgressRisesByOneUpToTotalOnFewConnections) {
  std::map<std::string, std::string> tiles;
  for (int i = 0; i < 60; ++i) {
    const std::string key = "m/" + std::to_string(i) + ".webp";
    tiles[key] = body(20);
    if (i % 3 != 0) serve(key, {.body = body(20 + i % 2), .etag = "\"" + std::to_string(i) + "\""});
  }
  auto base = makeStore("maps.dat", tiles);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto r =
      updater(base)->Check(tilesBase(), "m", false, [&](std::int64_t done, std::int64_t total) {
        calls.emplace_back(done, total);  // no lock: calls never overlap
      });
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(calls.size(), 60u);
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i], (std::pair<std::int64_t, std::int64_t>(i + 1, 60)));
  EXPECT_EQ(r.Value.NotFound, 20);
  EXPECT_EQ(r.Value.Updatable + r.Value.Unchanged, 40);
  EXPECT_EQ(r.Value.Bytes, 21 * r.Value.Updatable);
}

TEST_F(RemoteCheckTest, RetriesServerErrorsWithGrowingWaits) {
  auto base = makeStore("maps.dat", {{"m/twice.webp", body(20)}, {"m/thrice.webp", body(20)}});
  serve("m/twice.webp", {.body = body(20), .etag = "\"t\"", .failFirst = 2});
  serve("m/thrice.webp", {.body = body(20), .failFirst = 3});
  auto u = updater(base);
  auto r = u->Check(tilesBase(), "m", false);
  EXPECT_EQ(r.Value.Unchanged, 1);
  EXPECT_EQ(r.Value.Failed, 1);
  auto waited = recordedWaits();
  std::sort(waited.begin(), waited.end());
  EXPECT_EQ(waited, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 1000ms, 1000ms}));

  serve("m/thrice.webp", {.body = body(20), .failFirst = 3});
  base::HttpRequest head = headRequest(tilesBase() + "m/thrice.webp");
  auto failed = u->DoRequest(head, "/tiles/m/thrice.webp");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "请求 /tiles/m/thrice.webp 失败：状态码 503");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->text(), "状态码 503");

  // 404 and 304 come back at once.
  server.clearRequests();
  head.URL = tilesBase() + "m/absent.webp";
  EXPECT_EQ(u->DoRequest(head, "/x")->Status, 404);
  head.URL = tilesBase() + "m/twice.webp";
  head.Headers = {{"If-None-Match", "\"t\""}};
  EXPECT_EQ(u->DoRequest(head, "/x")->Status, 304);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RemoteCheckTest, TransportFailuresAreRetriedAndCounted) {
  auto base = makeStore("maps.dat", {{"m/1.webp", body(20)}});
  std::string closed;
  {
    RemoteTestServer gone;
    closed = "http://user:secret@127.0.0.1:" + std::to_string(gone.port()) + "/a%20b/";
  }
  auto u = updater(base);
  auto r = u->Check(closed, "m", false);
  // Not "nothing to download": every request failed, and the first reason says why.
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err->text().starts_with("远端检查全部失败（共 1 张）：请求 /a b/m/1.webp 失败："))
      << r.Err->text();
  EXPECT_EQ(r.Err->text().find("secret"), std::string::npos);
  EXPECT_EQ(recordedWaits().size(), 2u);
  auto address = validateRemoteURL(closed);
  auto failed = u->DoRequest(headRequest(*joinRemoteURL(*address, "m/1.webp")),
                             JoinedRemotePath(*address, "m/1.webp"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("请求 /a b/m/1.webp 失败："))
      << failed.error().text();
  EXPECT_EQ(failed.error().text().find("secret"), std::string::npos);
  EXPECT_EQ(failed.error().text().find("user"), std::string::npos);
}

TEST_F(RemoteCheckTest, CredentialsAreSentButNeverKept) {
  auto base = makeStore("maps.dat", {{"m/1.webp", body(20)}});
  serve("m/1.webp", {.body = body(20), .etag = "\"1\""});
  const std::string withUser =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/tiles/";
  auto r = updater(base)->Check(withUser, "m", false);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value.BaseURL, tilesBase());
  EXPECT_EQ(r.Value.Unchanged, 1);
  EXPECT_EQ(server.requests().at(0).authorization, "Basic dXNlcjpzZWNyZXQ=");
  const std::string saved = ReadFile(statePath);
  EXPECT_EQ(saved.find("secret"), std::string::npos);
  EXPECT_EQ(saved.find("user"), std::string::npos);

  // The record matches the address whatever credentials come with it.
  server.clearRequests();
  const std::string otherUser =
      "http://other:pw@127.0.0.1:" + std::to_string(server.port()) + "/tiles/";
  auto again = updater(base)->Check(otherUser, "m", false);
  EXPECT_FALSE(again.Value.FirstRun);
  EXPECT_EQ(server.requests().at(0).ifNoneMatch, "\"1\"");
}

TEST_F(RemoteCheckTest, RedirectsKeepTheMethod) {
  auto base = makeStore("maps.dat", {{"m/1.webp", body(20)}});
  serve("m/1.webp", {.redirectTo = "/moved/m/1.webp"});
  server.put("/moved/m/1.webp", {.body = body(20), .etag = "\"1\""});
  auto r = updater(base)->Check(tilesBase(), "m", false);
  EXPECT_EQ(r.Value.Unchanged, 1);
  EXPECT_EQ(server.count("HEAD"), 2u);
  EXPECT_EQ(server.count("GET"), 0u);
}

}  // namespace
}  // namespace orlenta::tiles::fixtures
