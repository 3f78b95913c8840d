#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "remote/remote_state.h"
#include "remote_test_fixture.h"
#include "support/expect_ok.h"

namespace orlenta::tiles::fixtures {
namespace {

namespace fs = std::filesystem;
using RemoteStateTest = RemoteTest;

TEST_F(RemoteStateTest, ReadsWhatItCan) {
  struct Case {
    std::string text;
    std::size_t tiles;
  };
  const std::vector<Case> cases = {
      {R"({"baseUrl":"http://h/","checkedAt":"t","tiles":null})", 0},
      {R"({"checkedAt":"t","baseUrl":"http://h/"})", 0},
      {R"({"tiles":{"m/1.webp":{"size":3,"etag":"\"x\"","other":1}},"extra":[1,2],"baseUrl":"http://h/"})",
       1},
      {"null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(statePath, c.text);
    auto state = loadRemoteState(statePath);
    ASSERT_OK(state);
    EXPECT_EQ(state->Tiles.size(), c.tiles);
  }
  auto state = loadRemoteState(statePath.parent_path() / "missing.json");
  ASSERT_OK(state);
  EXPECT_TRUE(state->BaseURL.empty() && state->CheckedAt.empty() && state->Tiles.empty());

  WriteFile(statePath, R"({"tiles":{"m/1.webp":{"size":3,"etag":"\"x\""}},"baseUrl":"http://h/"})");
  state = loadRemoteState(statePath);
  ASSERT_OK(state);
  EXPECT_EQ(state->BaseURL, "http://h/");
  EXPECT_EQ(state->Tiles.at("m/1.webp"), (RemoteTile{"\"x\"", 3}));
}

TEST_F(RemoteStateTest, DamagedRecordFailsAndIsLeftAlone) {
  auto base = makeStore("maps.dat", {{"m/1.webp", "x"}});
  for (const std::string text :
       {"", "{", R"({"tiles":[]})", R"({"baseUrl":5})", R"({"tiles":{"k":{"size":"big"}}})",
        R"({"tiles":{"k":{"size":1.5}}})", "[]"}) {
    SCOPED_TRACE(text);
    WriteFile(statePath, text);
    auto made = NewRemoteUpdater(base, nullptr, statePath);
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().text().starts_with("解析远端版本记录失败：")) << made.error().text();
    EXPECT_EQ(ReadFile(statePath), text);
  }
}

TEST_F(RemoteStateTest, UnreadableRecordHasItsOwnMessage) {
  fs::create_directories(statePath);  // a folder where the file should be
  auto state = loadRemoteState(statePath);
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().text().starts_with("读取远端版本记录失败：")) << state.error().text();
}

TEST_F(RemoteStateTest, FileTextIsExact) {
  RemoteState state{"http://h/tiles/", "2025-06-01T08:30:00+08:00", {}};
  EXPECT_EQ(FormatRemoteState(state),
            "{\n"
            "  \"baseUrl\": \"http://h/tiles/\",\n"
            "  \"checkedAt\": \"2025-06-01T08:30:00+08:00\",\n"
            "  \"tiles\": {}\n"
            "}");

  state.Tiles["m/2.webp"] = {"W/\"b\\2\"", -1};
  state.Tiles["m/10.webp"] = {"\"a\"", 12};
  state.Tiles["Z/1.webp"] = {"", 0};
  EXPECT_EQ(FormatRemoteState(state),
            "{\n"
            "  \"baseUrl\": \"http://h/tiles/\",\n"
            "  \"checkedAt\": \"2025-06-01T08:30:00+08:00\",\n"
            "  \"tiles\": {\n"
            "    \"Z/1.webp\": {\n"
            "      \"etag\": \"\",\n"
            "      \"size\": 0\n"
            "    },\n"
            "    \"m/10.webp\": {\n"
            "      \"etag\": \"\\\"a\\\"\",\n"
            "      \"size\": 12\n"
            "    },\n"
            "    \"m/2.webp\": {\n"
            "      \"etag\": \"W/\\\"b\\\\2\\\"\",\n"
            "      \"size\": -1\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST_F(RemoteStateTest, OddBytesStillReadBack) {
  RemoteState state{"http://h/\t<&>", "", {}};
  state.Tiles[std::string("m/\x01\xff.webp")] = {"\"\xe5\x9c\xb0\"", 1};
  ASSERT_OK(WriteRemoteStateFile(statePath, FormatRemoteState(state)));
  auto back = loadRemoteState(statePath);
  ASSERT_OK(back);
  EXPECT_EQ(back->BaseURL, state.BaseURL);
  ASSERT_EQ(back->Tiles.size(), 1u);
  EXPECT_EQ(back->Tiles.begin()->first, "m/\x01\xef\xbf\xbd.webp");
  EXPECT_EQ(back->Tiles.begin()->second.ETag, "\"\xe5\x9c\xb0\"");
}

TEST_F(RemoteStateTest, WriteCreatesTheFolderAndLeavesNoTemporaryFile) {
  ASSERT_OK(WriteRemoteStateFile(statePath, "old"));
  ASSERT_OK(WriteRemoteStateFile(statePath, "new"));
  EXPECT_EQ(ReadFile(statePath), "new");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(statePath.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"remote-state.json"});

  const fs::path blocked = dir / "file" / "remote-state.json";
  WriteFile(dir / "file", "not a folder");
  auto s = WriteRemoteStateFile(blocked, "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text().starts_with("创建数据目录失败：")) << s.error().text();
}

}  // namespace
}  // namespace orlenta::tiles::fixtures
