// Writers killed with SIGKILL at random moments: the files they were
// replacing must afterwards hold either the old or the new complete content.
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "import_outcome.h"
#include "remote/remote_state.h"
#include "strace_calls.h"
#include "support/expect_ok.h"
#include "support/posix_child.h"
#include "support/run_command.h"
#include "support/test_http_server.h"
#include "support/tile_fixtures.h"
#include "tiles/importer.h"
#include "tiles/store.h"
#include "tunnel/download.h"
#include "tunnel/download_internal.h"
#include "tunnel/download_verify_internal.h"

namespace orlenta::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlenta::testing::ScratchDir;
using tiles::Bytes;
using tiles::Store;

using orlenta::testing::KillAfter;
using orlenta::testing::KillAfterCpuTime;
using orlenta::testing::Spawn;

// Kills per scenario; the store's rewrite gets the most, since its steps
// (copy, new tiles, index, flush, rename, reopen) are the most numerous.
constexpr int kStoreKills = 220;
constexpr int kStateKills = 60;
constexpr int kDownloadKills = 30;

// Generation g of the store adds tiles g/<g>/0/<i>.webp by one Append, or,
// every third generation, g/<g>/1/<i>.webp by an import written in batches
// of four; either way it ends by setting the marker tile to g, and the
// store is compacted whenever the window would compact it.
constexpr std::string_view kMarker = "s/0/0/0.webp";
constexpr int kAppendTiles = 10;
constexpr int kImportTiles = 12;
constexpr std::size_t kImportBatch = 4;

bool IsImportGeneration(int g) { return g % 3 == 0; }

Bytes TileFor(std::string_view key, int g) {
  std::string payload = fmt::format("{}#{}#", key, g);
  payload.resize(700 + (g * 37) % 300, static_cast<char>('a' + g % 26));
  return tiles::fixtures::FakeWebP(payload);
}

std::string KeyOf(int g, int kind, int i) { return fmt::format("g/{}/{}/{}.webp", g, kind, i); }

int MarkerGeneration(const Store& store) {
  auto tile = store.Get(kMarker);
  if (!tile) return 0;
  std::string text(tile->begin() + 12, tile->end());
  int g = 0;
  std::from_chars(text.data() + kMarker.size() + 1, text.data() + text.size(), g);
  return g;
}

void WritePackage(const fs::path& zip, int g) {
  std::vector<tiles::fixtures::ZipItem> items;
  for (int i = 0; i < kImportTiles; ++i) {
    Bytes tile = TileFor(KeyOf(g, 1, i), g);
    items.push_back({.name = KeyOf(g, 1, i),
                     .data = std::string(tile.begin(), tile.end()),
                     .deflate = i % 2 == 0});
  }
  Bytes marker = TileFor(kMarker, g);
  items.push_back(
      {.name = std::string(kMarker), .data = std::string(marker.begin(), marker.end())});
  tiles::fixtures::WriteZip(zip, items);
}

// The child: carries on from whatever generation the store holds, forever.
void WriteGenerations(const fs::path& store_path, const fs::path& packages) {
  auto store = Store::OpenStore(store_path, tiles::fixtures::TestKey());
  if (!store) ::_exit(3);
  tiles::ImportLimits limits;
  limits.BatchTiles = kImportBatch;
  for (int g = MarkerGeneration(**store) + 1;; ++g) {
    if (IsImportGeneration(g)) {
      const fs::path package = packages / fmt::format("{}.zip", g);
      WritePackage(package, g);
      auto done = tiles::ImportPackage(**store, package, {}, limits);
      if (!done || done->Imported != kImportTiles + 1) ::_exit(4);
    } else {
      std::map<std::string, Bytes> batch;
      for (int i = 0; i < kAppendTiles; ++i) batch[KeyOf(g, 0, i)] = TileFor(KeyOf(g, 0, i), g);
      batch[std::string(kMarker)] = TileFor(kMarker, g);
      if (!(*store)->Append(batch)) ::_exit(5);
    }
    // As the window does after a write: every commit leaves the index
    // before it unreferenced, and the folder would fill up without this.
    Store& written = **store;
    if (tiles::WorthCompacting(written.UnreferencedBytes(), written.FileBytes()) &&
        !written.Compact()) {
      ::_exit(6);
    }
  }
}

// Every tile reads back as written, and the index is one a complete
// rewrite produced: whole generations up to the marker, plus at most the
// whole batches of an import that was cut short.
void ExpectConsistentStore(const fs::path& store_path, int& generation) {
  auto opened = Store::OpenStore(store_path, tiles::fixtures::TestKey());
  ASSERT_OK(opened);
  const Store& store = **opened;
  const int marker = MarkerGeneration(store);
  ASSERT_GE(marker, generation) << "the store went back to an older generation";
  if (marker > 0) {
    ASSERT_EQ(store.Get(kMarker), TileFor(kMarker, marker));
  }
  std::map<std::pair<int, int>, int> counts;
  for (const auto& [key, entry] : store.Entries()) {
    if (key == kMarker) continue;
    int g = 0, kind = 0, i = 0;
    ASSERT_EQ(std::sscanf(key.c_str(), "g/%d/%d/%d.webp", &g, &kind, &i), 3) << key;
    ASSERT_EQ(store.Get(key), TileFor(key, g)) << key;
    ++counts[{g, kind}];
  }
  for (int g = 1; g <= marker + 1; ++g) {
    const int kind = IsImportGeneration(g) ? 1 : 0;
    const int count = counts[{g, kind}];
    if (g <= marker) {
      EXPECT_EQ(count, kind == 1 ? kImportTiles : kAppendTiles) << "generation " << g;
    } else if (kind == 1) {
      EXPECT_EQ(count % kImportBatch, 0u) << "a partly written import batch";
    } else {
      EXPECT_EQ(count, 0) << "tiles of an append that did not finish";
    }
    counts.erase({g, kind});
  }
  for (const auto& [gk, count] : counts) {
    if (count != 0)
      ADD_FAILURE() << "tiles of generation " << gk.first << " beyond the marker " << marker;
  }
  generation = marker;
}

// What a write cut short leaves beside the store: its undo record or a
// temporary file.
int CountLeftovers(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    n += name.find(".tmp") != std::string::npos || name.ends_with(".undo") ? 1 : 0;
  }
  return n;
}

// Leftover temporary files of a replaced file; counted, then cleared so the
// folder does not fill up.
int RemoveLeftovers(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) {
      fs::remove(entry.path());
      ++n;
    }
  }
  return n;
}

TEST(CrashSafety, StoreSurvivesKillsDuringAppendsAndImports) {
  ScratchDir dir;
  const fs::path store_path = dir / "tiles.dat";
  const fs::path packages = dir / "packages";
  fs::create_directories(packages);

  std::mt19937 random(20261215);
  int generation = 0, killed = 0, mid_rewrite = 0;
  for (int round = 0; round < kStoreKills; ++round) {
    pid_t child = Spawn([&] { WriteGenerations(store_path, packages); });
    ASSERT_GT(child, 0);
    // Mostly short delays so that kills land in every step, now and then a
    // longer one so that the store keeps growing.
    auto delay =
        std::chrono::microseconds(round % 5 == 0 ? 20000 + random() % 60000 : random() % 15000);
    if (KillAfterCpuTime(child, delay)) ++killed;
    if (CountLeftovers(dir.path()) > 0) ++mid_rewrite;
    ASSERT_NO_FATAL_FAILURE(ExpectConsistentStore(store_path, generation))
        << "after kill " << round;
    EXPECT_EQ(CountLeftovers(dir.path()), 0) << "opening the store left what the kill left";
  }
  EXPECT_GE(killed, kStoreKills * 9 / 10);
  EXPECT_GE(generation, 10);
  std::printf(
      "store: %d kills, %d of them mid-write (undo record or temporary file left), %d "
      "generations complete\n",
      killed, mid_rewrite, generation);
}

// orlenta-store import, killed by strace as it enters each of its calls on
// the store's files in turn (the undo record's creation, write and flush,
// the folder's flushes, the tile writes near each commit and every fifth
// between, the index and the length field, the store's flush, the record's
// removal): the store that opens afterwards holds its old tiles and a
// prefix of whole batches of the package, as committed, every tile reading
// as written. The package's tiles are far larger than their index entries,
// so each batch is committed.
TEST(CrashSafety, ImportKilledAtEveryStepOfItsCommitsLeavesWholeBatches) {
  ScratchDir dir;
  testing::WriteFile(dir / "deploy.yaml",
                     "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
                     "data_iv: \"1020304050607080fffffffffffffffe\"\n");
  constexpr int kTiles = 1100;  // batches of 512, 512 and 76
  const std::set<std::int64_t> kWholeBatches = {0, 512, 1024, kTiles};
  std::vector<tiles::fixtures::ZipItem> items;
  std::map<std::string, Bytes> want;
  for (int i = 0; i < kTiles; ++i) {
    const std::string key = fmt::format("p/9/{}/{}.webp", i / 100, i % 100);
    want[key] = TileFor(key, 1000 + i % 7);
    want[key].resize(2000 + i % 50, static_cast<std::uint8_t>(i));
    items.push_back({.name = key, .data = std::string(want[key].begin(), want[key].end())});
  }
  tiles::fixtures::WriteZip(dir / "package.zip", items);
  // The old store: tiles of its own, and one the package replaces.
  const fs::path initial = dir / "initial.dat";
  std::map<std::string, Bytes> old_tiles;
  for (int i = 0; i < 30; ++i) old_tiles[KeyOf(1, 0, i)] = TileFor(KeyOf(1, 0, i), 1);
  old_tiles["p/9/0/0.webp"] = TileFor("p/9/0/0.webp", 0);
  {
    auto store = Store::OpenStore(initial, tiles::fixtures::TestKey());
    ASSERT_TRUE(store && (*store)->Append(old_tiles));
  }

  const fs::path data = fs::weakly_canonical(dir / "data");
  const fs::path store_path = data / "tiles.dat";
  // Each run starts from the old store; strace watches the tool's calls on
  // the store, its undo record and their folder, with `strace_options`.
  auto import = [&](const fs::path& log, std::vector<std::string> strace_options) {
    fs::remove_all(data);
    fs::create_directories(data);
    fs::copy_file(initial, store_path);
    // A sanitizer build's leak checker cannot work under ptrace; the tool is
    // watched for its file-system calls here, not for its leaks.
    std::vector<std::string> argv = {
        "strace", "-E", "ASAN_OPTIONS=detect_leaks=0", "-f", "-qq", "-y", "-o", log.string()};
    const std::vector<std::string> watch = WatchStore(store_path);
    argv.insert(argv.end(), watch.begin(), watch.end());
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.insert(argv.end(), {ORLENTA_STORE_BINARY, "--settings", (dir / "deploy.yaml").string(),
                             "import", store_path.string(), (dir / "package.zip").string()});
    return orlenta::testing::RunCommand(argv);
  };
  const fs::path log = dir / "trace.log";
  const auto whole = import(log, {});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  const std::vector<Call> calls = ParseTrace(log);
  ASSERT_GT(calls.size(), static_cast<std::size_t>(kTiles)) << "the calls were not recorded";

  // Every call but the tile writes far from the commits, and every fifth
  // of those.
  const std::vector<KillPoint> kill_at = PlanKills(calls, 5);
  KillsDone done;
  ASSERT_NO_FATAL_FAILURE(KillImportAtEach(
      kill_at, calls.size(),
      [&](const KillPoint& point) {
        const auto run = import(log, {"-e", point.Inject()});
        return run.exit_code != 0 && KilledInTrace(log);
      },
      store_path, old_tiles, want, kWholeBatches, done));
  EXPECT_GE(done.Killed, 200);
  // The kills fell before the first commit, between commits and after the last.
  EXPECT_EQ(done.Imported, kWholeBatches);
  std::printf("import: %s\n", done.Summary(kill_at.size(), calls.size()).c_str());
}

// Generation g of the version record holds g % 40 + 1 tiles whose tags
// all name g, under the base address ".../g".
tiles::RemoteState StateFor(int g) {
  tiles::RemoteState state;
  state.BaseURL = fmt::format("http://127.0.0.1/{}", g);
  state.CheckedAt = base::LocalTimestamp();
  for (int i = 0; i <= g % 40; ++i) {
    state.Tiles[fmt::format("m/{}/0/0.webp", i)] = {fmt::format("\"{}-{}\"", g, i), 100 + i};
  }
  return state;
}

TEST(CrashSafety, VersionRecordIsOldOrNewAfterKills) {
  ScratchDir dir;
  const fs::path path = dir / "data" / "remote-state.json";
  std::mt19937 random(7);
  int last = 0, killed = 0;
  for (int round = 0; round < kStateKills; ++round) {
    pid_t child = Spawn([&] {
      for (int g = last + 1;; ++g) {
        if (!tiles::WriteRemoteStateFile(path, tiles::FormatRemoteState(StateFor(g)))) ::_exit(3);
      }
    });
    if (KillAfterCpuTime(child, std::chrono::microseconds(random() % 20000))) ++killed;
    RemoveLeftovers(path.parent_path().empty() || !fs::exists(path.parent_path())
                        ? dir.path()
                        : path.parent_path());
    auto state = tiles::loadRemoteState(path);
    ASSERT_OK(state);
    if (state->BaseURL.empty()) {
      ASSERT_EQ(last, 0) << "the record vanished";
      continue;
    }
    int g = std::stoi(state->BaseURL.substr(state->BaseURL.rfind('/') + 1));
    ASSERT_GE(g, last);
    tiles::RemoteState want = StateFor(g);
    EXPECT_EQ(state->Tiles, want.Tiles) << "generation " << g;
    last = g;
  }
  EXPECT_GE(killed, kStateKills * 9 / 10);
  EXPECT_GT(last, 0);
}

TEST(CrashSafety, KilledDownloadLeavesNoHalfExecutable) {
  ScratchDir dir;
  const fs::path target = dir / "bin" / "linux" / "cloudflared";
  std::string binary(2 * 1024 * 1024 + 123, '\0');
  std::mt19937 fill(3);
  for (auto& c : binary) c = static_cast<char>(fill());
  // The digest the download is checked against.
  std::string digest;
  {
    const fs::path probe = dir / "probe";
    std::FILE* f = std::fopen(probe.c_str(), "wb");
    std::fwrite(binary.data(), 1, binary.size(), f);
    std::fclose(f);
    auto sum = tunnel::fileSHA256(probe);
    ASSERT_OK(sum);
    digest = *sum;
    fs::remove(probe);
  }

  std::mt19937 random(11);
  int killed = 0, installed = 0, absent = 0;
  for (int round = 0; round < kDownloadKills; ++round) {
    fs::remove(target);
    pid_t child = Spawn([&] {
      // The release host lives in the child too, so the kill takes both.
      testing::TestHttpServer host([&](const testing::TestRequest&) {
        testing::TestResponse r;
        r.body = binary;
        r.piece_size = 128 * 1024;
        r.piece_delay = 4ms;
        return r;
      });
      std::vector<tunnel::downloadSource> sources = {
          {host.url("/cloudflared-linux-amd64"), "cloudflared-linux-amd64"}};
      tunnel::AcquireOptions options;
      auto done = tunnel::downloadTo(target, "linux", tunnel::kMinBinarySize, {digest, false},
                                     nullptr, sources, options);
      ::_exit(done ? 0 : 3);
    });
    if (KillAfter(child, std::chrono::microseconds(random() % 200000))) ++killed;
    if (fs::exists(target)) {
      ++installed;
      std::ifstream in(target, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_TRUE(content == binary) << "a half or wrong executable at the target path";
    } else {
      ++absent;
    }
    if (fs::exists(target.parent_path())) RemoveLeftovers(target.parent_path());
  }
  EXPECT_GT(killed, 0);
  std::printf("download: %d kills, %d installs complete, %d without a file at the target\n", killed,
              installed, absent);
}

}  // namespace
}  // namespace orlenta::reliability
