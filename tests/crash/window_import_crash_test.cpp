// The window's own import, killed: the real program in a distribution folder
// of its own, its package dialog answered by a stand-in portal, driven
// through WebKitWebDriver (window_import.mjs), and killed by strace as it
// enters each of its calls on the overlay's files in turn. Every store that
// opens afterwards is the old one, or the old one with whole commits of the
// package. Run by tests/crash/run, which gives it a display and a session
// bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "reliability/import_outcome.h"
#include "reliability/strace_calls.h"
#include "support/posix_child.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"

namespace orlenta::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlenta::testing::KillAfter;
using orlenta::testing::ReadLineFrom;
using orlenta::testing::ScratchDir;
using orlenta::testing::Spawn;
using tiles::Bytes;
using tiles::Store;

// The window reads and enciphers a package in batches of 16 MiB, and
// commits once the tiles written since the last commit are four times its
// index. The old overlay's index (about 5.4 MB) is more than a quarter of
// one batch of the package and less than a quarter of two, so the first
// batch is only staged, the second commits both, and the third commits at
// the end: a store that opens shows 0, 32 or 40 of the package's tiles.
constexpr int kOldTiles = 75'000;
constexpr int kPackageTiles = 40;
constexpr std::size_t kPackageTileBytes = 1 << 20;
const std::set<std::int64_t> kWholeCommits = {0, 32, kPackageTiles};

Bytes Tile(std::string_view key, std::size_t size) {
  Bytes tile = tiles::fixtures::FakeWebP(key);
  for (std::size_t i = tile.size(); i < size; ++i) tile.push_back(static_cast<std::uint8_t>(i * 7));
  return tile;
}

// The stand-in portal, answering every file dialog with `file`; ended with
// the test.
class FilePortal {
 public:
  explicit FilePortal(const fs::path& file) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = Spawn([&] {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(ORLENTA_FILE_PORTAL, ORLENTA_FILE_PORTAL, file.c_str(), nullptr);
    });
    ::close(out[1]);
    ready_ = ReadLineFrom(out[0], 20s) == "ready";
    ::close(out[0]);
  }
  ~FilePortal() {
    if (pid_ > 0) KillAfter(pid_, 0us);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(WindowImportCrash, KilledAtEveryStepOfItsCommitsLeavesTheOldStoreOrWholeCommits) {
  ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  // The distribution: a copy of the program finds data/ and its settings
  // beside itself.
  const fs::path dist = dir / "orlenta";
  const fs::path program = dist / "orlenta";
  const fs::path data = dist / "data";
  const fs::path store_path = data / "tiles.dat";
  fs::create_directories(data);
  fs::copy_file(ORLENTA_WINDOW_BINARY, program);
  testing::WriteFile(dist / "deploy.yaml",
                     "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
                     "data_iv: \"1020304050607080fffffffffffffffe\"\n"
                     "release_download_base: \"http://127.0.0.1:9/download\"\n"
                     "release_api_base: \"http://127.0.0.1:9/api\"\n"
                     "download_mirrors: []\n");
  fs::permissions(dist / "deploy.yaml", fs::perms::owner_read | fs::perms::owner_write);

  // The package: tiles of a mebibyte, one of them replacing an old tile.
  std::map<std::string, Bytes> package;
  std::vector<tiles::fixtures::ZipItem> items;
  for (int i = 0; i < kPackageTiles; ++i) {
    const std::string key = fmt::format("p/12/{}/{}.webp", i / 8, i % 8);
    package[key] = Tile(key, kPackageTileBytes + 100 * i);
    items.push_back({.name = key, .data = std::string(package[key].begin(), package[key].end())});
  }
  const fs::path zip = dir / "package.zip";
  tiles::fixtures::WriteZip(zip, items);
  // The old overlay: many small tiles, and the one the package replaces.
  std::map<std::string, Bytes> old_tiles;
  for (int i = 0; i < kOldTiles; ++i) {
    const std::string key =
        fmt::format("overlay-before-the-import/14/{}/{}.webp", i / 300, i % 300);
    old_tiles[key] = Tile(key, 60 + i % 40);
  }
  old_tiles["p/12/0/0.webp"] = Tile("p/12/0/0.webp", 500);
  const fs::path initial = dir / "initial.dat";
  {
    auto store = Store::OpenStore(initial, tiles::fixtures::TestKey());
    ASSERT_TRUE(store && (*store)->Append(old_tiles));
  }

  FilePortal portal(zip);
  ASSERT_TRUE(portal.ready()) << "the stand-in portal did not start";

  // Each run starts the window on the old overlay; strace watches its calls
  // on the overlay's files, with `strace_options` too.
  const fs::path log = dir / "trace.log";
  auto import = [&](std::vector<std::string> strace_options) {
    fs::remove_all(data);
    fs::create_directories(data);
    fs::copy_file(initial, store_path);
    std::vector<std::string> argv = {"node", ORLENTA_WINDOW_IMPORT_SCRIPT, program.string(),
                                     log.string(), std::to_string(old_tiles.size())};
    const std::vector<std::string> watch = WatchStore(store_path);
    argv.insert(argv.end(), watch.begin(), watch.end());
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    return orlenta::testing::RunCommand(argv);
  };

  const auto whole = import({});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  ASSERT_EQ(whole.out, fmt::format("{{\"imported\":{}}}\n", kPackageTiles)) << whole.err;
  const std::vector<Call> calls = ParseTrace(log);
  ASSERT_GT(calls.size(), static_cast<std::size_t>(kPackageTiles)) << "the calls were not recorded";

  // Every call: the tile writes are few here.
  const std::vector<KillPoint> kill_at = PlanKills(calls, 1);
  KillsDone done;
  ASSERT_NO_FATAL_FAILURE(KillImportAtEach(
      kill_at, calls.size(),
      [&](const KillPoint& point) {
        const auto run = import({"-e", point.Inject()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.out == "{\"ended\":true}\n" && KilledInTrace(log);
      },
      store_path, old_tiles, package, kWholeCommits, done));
  // The kills fell before the first commit, between the commits and after
  // the last.
  EXPECT_EQ(done.Imported, kWholeCommits);
  std::printf("window import: %s\n", done.Summary(kill_at.size(), calls.size()).c_str());
}

}  // namespace
}  // namespace orlenta::reliability
