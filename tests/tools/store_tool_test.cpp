/*
 * Calls RunStoreTool inside the test process and judges a command by its exit status, its two
 * output streams and the files it leaves behind. A test typically writes a deploy.yaml with key
 * and IV plus some tiles into its scratch folder, builds a store with pack or import, and reads it
 * back with list, get or check. Run empties both streams first, so expectations must come directly
 * after the command they judge. One test reads the byte counters of /proc/self/io, which ties it
 * to Linux; two others hold the folder lock themselves to play a running window.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "store_tool.h"
#include "support/expect_ok.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace orlenta::tools {
namespace {
namespace fs = std::filesystem;
using orlenta::testing::WriteFile;
using ::testing::HasSubstr;

class StoreTool : public ::testing::Test {
 protected:
  // The length 12 has to be given: the literal holds zero bytes, and a plain C string conversion
  // would stop after "RIFF". A tile is 12 bytes plus its payload, so WebP("zero") is 16 bytes.
  // There is no image inside; the tests rely on the tool accepting the signature alone.
  static std::string WebP(std::string_view payload) {
    return std::string("RIFF\0\0\0\0WEBP", 12) + std::string(payload);
  }

  // Runs the tool with settings from a deploy.yaml in the scratch folder.
  int Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The buffers are emptied on every call, so a test that needs the output of one command must
    // compare or copy it before it runs the next.
    out_.str("");
    err_.str("");
    // The settings option goes in front of the command. With empty args the tool therefore still
    // gets two arguments but no command, which the tests expect to be misuse. The file need not
    // exist; a test that writes no deploy.yaml runs without settings.
    args.insert(args.begin(), {"--settings", (dir_ / "deploy.yaml").string()});
    return RunStoreTool(args, out_, err_, std::move(env));
  }

  // Must be declared before dir_, which is initialised from it; members are built in the order of
  // their declaration.
  orlenta::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  std::ostringstream out_, err_;
};

TEST_F(StoreTool, PackListGetCheckRoundTrip) {
  // The key has 32 characters, the IV is 32 hex digits for 16 bytes.
  WriteFile(dir_ / "deploy.yaml",
            "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
            "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  WriteFile(dir_ / "src/demo/1/0/0.webp", WebP("zero"));
  WriteFile(dir_ / "src/demo/1/0/1.webp", WebP("one"));
  // The upper-case extension is taken as well, and list shows the key in lower case below.
  WriteFile(dir_ / "src/demo/1/1/0.WEBP", WebP("two"));
  // This file and the next one are turned down differently: a name that is no tile counts as
  // skipped, a tile name with other content as failed. Neither changes the exit status as long as
  // something was imported.
  WriteFile(dir_ / "src/notes.txt", "not a tile");
  WriteFile(dir_ / "src/demo/1/1/1.webp", "not webp data");

  // The out folder does not exist yet, so pack has to create it.
  ASSERT_EQ(Run({"pack", (dir_ / "src").string(), "-o", (dir_ / "out/maps.dat").string()}), 0)
      << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("3 tiles (46 bytes) imported, 1 skipped, 1 failed"));
  EXPECT_THAT(err_.str(), HasSubstr("notes.txt 不是 webp 文件"));

  ASSERT_EQ(Run({"list", (dir_ / "out/maps.dat").string()}), 0) << err_.str();
  // Compared whole, so the order by key, the tabs and the byte counts are all fixed here: 16 + 15
  // + 15 = 46.
  EXPECT_EQ(out_.str(),
            "demo/1/0/0.webp\t16\ndemo/1/0/1.webp\t15\ndemo/1/1/0.webp\t15\n"
            "maps:\n  demo\t3\n3 tiles, 46 bytes of data\n0 bytes unreferenced\n");

  ASSERT_EQ(Run({"get", (dir_ / "out/maps.dat").string(), "demo/1/0/1.webp"}), 0);
  // Equality also rules out a line break added after the tile; get writes the bare bytes, zero
  // bytes included.
  EXPECT_EQ(out_.str(), WebP("one"));
  EXPECT_EQ(Run({"get", (dir_ / "out/maps.dat").string(), "demo/9/9/9.webp"}), 1);

  ASSERT_EQ(Run({"check", (dir_ / "out/maps.dat").string()}), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("3 tiles, 46 bytes of data, 0 unreadable, 0 not WebP"));

  // The environment overrides the file; a different key reads noise.
  EXPECT_EQ(Run({"check", (dir_ / "out/maps.dat").string()},
                {{"ORLENTA_DATA_KEY", "vutsrqponmlkjihgfedcba9876543210"}}),
            1);
  // All three tiles are still found and counted under the other key; it is their content that no
  // longer starts with the WebP signature.
  EXPECT_THAT(out_.str(), HasSubstr("3 not WebP"));

  // pack never overwrites an existing store.
  EXPECT_EQ(Run({"pack", (dir_ / "src").string(), "-o", (dir_ / "out/maps.dat").string()}), 1);
}

// What this process has handed to read and write calls so far, in bytes.
struct ProcessIo {
  std::uint64_t read = 0, written = 0;
};

// The counters cover the whole process since its start, so only the difference of two calls says
// something about one command. Reading by whitespace leaves the colon on the name, which is why
// the comparisons include it.
ProcessIo ReadProcessIo() {
  std::ifstream in("/proc/self/io");
  ProcessIo io;
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value) {
    if (name == "rchar:") io.read = value;
    if (name == "wchar:") io.written = value;
  }
  return io;
}

TEST_F(StoreTool, PackReadsEachTileOnceAndWritesTheStoreOnce) {
  WriteFile(dir_ / "deploy.yaml",
            "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
            "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  // More than two batches' worth: a pack that appended batch by batch would
  // rewrite the growing store three times.
  std::uint64_t tile_bytes = 0;
  // Each tile is 12 + 200 = 212 bytes, 233200 for all 1100. Contents repeat after 26 tiles, but i
  // / 100 and i % 100 together give every tile its own key.
  for (int i = 0; i < 1100; ++i) {
    const std::string tile = WebP(std::string(200, static_cast<char>('a' + i % 26)));
    WriteFile(dir_ / fmt::format("src/m/5/{}/{}.webp", i / 100, i % 100), tile);
    tile_bytes += tile.size();
  }
  // Taken after the tiles are written, so that the test's own writes stay out of the difference.
  const ProcessIo before = ReadProcessIo();
  ASSERT_EQ(Run({"pack", (dir_ / "src").string(), "-o", (dir_ / "maps.dat").string()}), 0)
      << err_.str();
  const ProcessIo after = ReadProcessIo();
  EXPECT_THAT(out_.str(), HasSubstr("1100 tiles (233200 bytes) imported"));
  const auto store_bytes = fs::file_size(dir_ / "maps.dat");
  // A tenth of headroom covers the messages and other small writes; writing the store a second
  // time would double the figure and fail.
  EXPECT_LE(after.written - before.written, store_bytes * 11 / 10);
  // Besides the tiles: the settings, the crypto library's configuration and
  // one read of /proc/self/io.
  EXPECT_LE(after.read - before.read, tile_bytes + 64 * 1024);
}

TEST_F(StoreTool, PackRefusesWhatTheImportRefuses) {
  WriteFile(dir_ / "deploy.yaml",
            "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
            "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below src/
    std::string src;                                         // below the scratch folder
    std::string message;
  };
  const Case cases[] = {
      {"no tile at all", {{"notes.txt", "n"}}, "src", "notes.txt 不是 webp 文件\n"},
      {"not a zip", {}, "deploy.yaml", "orlenta-store: 打开地图资源包失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go before each case: files of the case before would change the result, and a
    // leftover out folder would spoil the check at the end.
    fs::remove_all(dir_ / "src");
    fs::remove_all(dir_ / "out");
    // A case without files leaves src missing; it names deploy.yaml as its source instead, a file
    // that exists but is no archive.
    for (const auto& [name, content] : c.files) WriteFile(dir_ / "src" / name, content);
    EXPECT_EQ(Run({"pack", (dir_ / c.src).string(), "-o", (dir_ / "out/maps.dat").string()}), 1);
    EXPECT_THAT(err_.str(), HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(dir_ / "out")) << "a refused pack leaves nothing behind";
  }
}

// A base map is larger than any package: only the limits of one tile apply.
TEST_F(StoreTool, PackTakesMoreThanAPackageMayHold) {
  WriteFile(dir_ / "deploy.yaml",
            "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
            "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  // The one good tile, 12 + 5 = 17 bytes. Without it nothing would be imported and pack would
  // return 1.
  WriteFile(dir_ / "src/m/1/0/0.webp", WebP("small"));
  for (int y = 0; y < 130; ++y) {  // 520 MiB declared and read, nothing on disk
    const fs::path sparse = dir_ / fmt::format("src/m/2/0/{}.webp", y);
    // WriteFile makes the file, resize_file then extends it to exactly 4 MiB that read as zeros.
    // 130 of them make the 520 MiB.
    WriteFile(sparse, "");
    fs::resize_file(sparse, 4u << 20);
  }
  WriteFile(dir_ / "src/m/3/0/0.webp", "");
  // One byte more than the files above, to get past the limit for a single tile.
  fs::resize_file(dir_ / "src/m/3/0/0.webp", (4u << 20) + 1);

  ASSERT_EQ(Run({"pack", (dir_ / "src").string(), "-o", (dir_ / "out/maps.dat").string()}), 0)
      << err_.str();
  // The 130 zero-filled tiles fail the WebP check, the last one the tile limit.
  EXPECT_THAT(out_.str(), HasSubstr("1 tiles (17 bytes) imported, 0 skipped, 131 failed"));
}

// The same pack runs twice, with the lock held and after the inner block has released it, so the
// refusal can only come from the lock.
TEST_F(StoreTool, PackRefusesAFolderThatAnotherProgramWrites) {
  WriteFile(dir_ / "deploy.yaml",
            "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
            "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  WriteFile(dir_ / "src/demo/1/0/0.webp", WebP("zero"));
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  {
    // The tool runs in this same process, so the lock has to conflict between two holders in one
    // process too.
    auto window = base::FolderLock::Acquire(data);  // what a running window holds
    ASSERT_OK(window);
    EXPECT_EQ(Run({"pack", (dir_ / "src").string(), "-o", (data / "maps.dat").string()}), 1);
    EXPECT_THAT(err_.str(), HasSubstr("另一个 Orlenta 已在运行：" + data.string()));
    EXPECT_FALSE(fs::exists(data / "maps.dat"));
  }
  EXPECT_EQ(Run({"pack", (dir_ / "src").string(), "-o", (data / "maps.dat").string()}), 0)
      << err_.str();
}

// import appends to an existing store as the window does: the tiles already
// there stay, a tile of the same key is replaced, the rules of a package
// apply, and only an import that imported something succeeds.
TEST_F(StoreTool, ImportAppendsAPackageToAStore) {
  WriteFile(dir_ / "deploy.yaml",
            "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
            "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  WriteFile(dir_ / "base/demo/1/0/0.webp", WebP("zero"));
  WriteFile(dir_ / "base/demo/1/0/1.webp", WebP("one"));
  const fs::path store = dir_ / "data/tiles.dat";
  // Neither the store nor its data folder exists yet; import creates both.
  ASSERT_EQ(Run({"import", store.string(), (dir_ / "base").string()}), 0) << err_.str();
  // The summary is all there is on standard output, since progress goes to standard error.
  EXPECT_EQ(out_.str(), "地图包导入完成：成功 2 张，跳过 0 条，失败 0 条\n");
  EXPECT_THAT(err_.str(), HasSubstr("已处理 2 / 2"));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below pkg/
    int status;
    std::string out, err;
  };
  // The order matters, as all cases work on the same store. The first replaces demo/1/0/1 and adds
  // demo/1/1/0, which makes three tiles; the other two must not change that. The folder top/ in
  // front of a tile path does not become part of its key.
  const Case cases[] = {
      {"a replaced and a new tile",
       {{"top/demo/1/0/1.webp", WebP("ONE")}, {"demo/1/1/0.webp", WebP("two")}, {"x.txt", "x"}},
       0,
       "地图包导入完成：成功 2 张，跳过 1 条，失败 0 条\n",
       "x.txt 不是 webp 文件\n"},
      {"nothing importable",
       {{"demo/1/1/1.webp", "not webp"}},
       1,
       "地图包导入完成：成功 0 张，跳过 0 条，失败 1 条\n",
       "demo/1/1/1.webp 不是合法的 WebP 文件"},
      {"no package", {}, 1, "", "orlenta-store: 导入地图包失败：打开地图资源包失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the case without files the package path is then missing altogether.
    fs::remove_all(dir_ / "pkg");
    for (const auto& [name, content] : c.files) WriteFile(dir_ / "pkg" / name, content);
    EXPECT_EQ(Run({"import", store.string(), (dir_ / "pkg").string()}), c.status);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_THAT(err_.str(), HasSubstr(c.err));
  }
  ASSERT_EQ(Run({"list", store.string()}), 0) << err_.str();
  // The line break in front pins the count to the start of a line, so that 13 tiles would not
  // match.
  EXPECT_THAT(out_.str(), HasSubstr("\n3 tiles, "));
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("\n0 bytes unreferenced")))
      << "the replaced tile and the first import's index are unreferenced";
  ASSERT_EQ(Run({"get", store.string(), "demo/1/0/1.webp"}), 0);
  EXPECT_EQ(out_.str(), WebP("ONE"));

  // compact gives their bytes back: three tiles and an index are left.
  ASSERT_EQ(Run({"compact", store.string()}), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr(" bytes reclaimed, "));
  ASSERT_EQ(Run({"list", store.string()}), 0) << err_.str();
  // 16 + 15 + 15 bytes: the new content of demo/1/0/1 is as long as the old one.
  EXPECT_THAT(out_.str(), HasSubstr("3 tiles, 46 bytes of data\n0 bytes unreferenced\n"));
  ASSERT_EQ(Run({"get", store.string(), "demo/1/0/1.webp"}), 0);
  EXPECT_EQ(out_.str(), WebP("ONE"));

  // A running window holds its data folder's lock; import leaves that folder alone.
  auto window = base::FolderLock::Acquire(store.parent_path());
  // Getting the lock here also shows that the earlier imports gave theirs back.
  ASSERT_OK(window);
  EXPECT_EQ(Run({"import", store.string(), (dir_ / "base").string()}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("另一个 Orlenta 已在运行：" + store.parent_path().string()));
}

// Every command answers --help on standard output; misuse and missing files
// are told apart by the exit status.
TEST_F(StoreTool, HelpUsageAndMissingFilesHaveTheirOwnStatus) {
  WriteFile(dir_ / "deploy.yaml",
            "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
            "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  const std::string missing = (dir_ / "missing.dat").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: orlenta-store [--settings FILE] <command> [arguments]", ""},
      {{"help"}, 0, "2 wrong usage.\n", ""},
      {{"pack", "--help"}, 0, "usage: orlenta-store [--settings FILE] pack SRC -o OUT [--map", ""},
      {{"import", "--help"},
       0,
       "usage: orlenta-store [--settings FILE] import STORE PACKAGE [--map NAME] [--convert",
       ""},
      {{"export", "--help"},
       0,
       "usage: orlenta-store [--settings FILE] export STORE OUT.mbtiles|OUT.pmtiles [--map NAME]\n",
       ""},
      {{"list", "--help"}, 0, "usage: orlenta-store [--settings FILE] list STORE\n", ""},
      {{"get", "-h"}, 0, "usage: orlenta-store [--settings FILE] get STORE KEY\n", ""},
      {{"check", "--help"}, 0, "usage: orlenta-store [--settings FILE] check STORE\n", ""},
      {{"serve", "--help"}, 0, "  --traffic ", ""},
      {{"serve", "x.dat", "--help"}, 0, "usage: orlenta-store [--settings FILE] serve STORE", ""},
      {{}, 2, "", "usage: orlenta-store"},
      {{"check"}, 2, "", "usage: orlenta-store check STORE"},
      {{"check", missing}, 1, "", "orlenta-store: no such store: " + missing},
      {{"list", missing}, 1, "", "orlenta-store: no such store: " + missing},
      {{"get", missing, "m/1/0/0.webp"}, 1, "", "orlenta-store: no such store: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.status);
    // An empty part matches any output, so the comparisons below do the rest: success leaves
    // standard error empty, failure leaves standard output empty.
    EXPECT_THAT(out_.str(), HasSubstr(c.out));
    EXPECT_THAT(err_.str(), HasSubstr(c.err));
    if (c.status == 0) {
      EXPECT_EQ(err_.str(), "");
    }
    if (c.status != 0) {
      EXPECT_EQ(out_.str(), "");
    }
  }
  // Asking for a missing store must not create one.
  EXPECT_FALSE(fs::exists(missing));
  // The list names every command with its arguments.
  Run({"--help"});
  for (const char* line :
       {"  pack SRC -o OUT [--map NAME] [--convert [--quality N]]\n",
        "  import STORE PACKAGE [--map NAME] [--convert [--quality N]]\n",
        "  export STORE OUT.mbtiles|OUT.pmtiles [--map NAME]\n", "  list STORE\n",
        "  get STORE KEY\n", "  check STORE\n", "  serve STORE [--overlay STORE]"}) {
    EXPECT_THAT(out_.str(), HasSubstr(line));
  }
}

// No deploy.yaml is written here, so the settings path given by Run leads nowhere.
TEST_F(StoreTool, ReportsMisuseAndMissingSettings) {
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(Run({"frobnicate"}), 2);
  EXPECT_EQ(Run({"get", "only-one-argument"}), 2);
  WriteFile(dir_ / "x.dat", "no store");
  EXPECT_EQ(Run({"list", (dir_ / "x.dat").string()}), 1);  // no deploy.yaml, no key
  EXPECT_THAT(err_.str(), HasSubstr("no data key"));
  WriteFile(dir_ / "bad.dat", "short");
  // Key and IV come from the environment alone, which gets the command as far as the store itself;
  // "short" is the 5 bytes of the message.
  EXPECT_EQ(Run({"check", (dir_ / "bad.dat").string()},
                {{"ORLENTA_DATA_KEY", "0123456789abcdefghijklmnopqrstuv"},
                 {"ORLENTA_DATA_IV", "000102030405060708090a0b0c0d0e0f"}}),
            1);
  EXPECT_THAT(err_.str(), HasSubstr("地图数据文件太小（5 字节）"));
}

}  // namespace
}  // namespace orlenta::tools
