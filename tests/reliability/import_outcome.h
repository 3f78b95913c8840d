// What a store holds after an import into it was killed and the store was
// opened again (which applies or removes what the import left): each tile
// either as the old store had it or as the package has it, no old tile
// lost, nothing else; and the data folder holds the store and its lock only.
// And the loop of the crash suites that kills an import at each point in
// turn and looks at what it left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "strace_calls.h"
#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"

namespace orlenta::reliability {

// Sets `imported` to the number of the package's tiles `store` holds, as
// the package has them. Fails the test on any other tile or content.
inline void ExpectOldTilesAndPackageTiles(const tiles::Store& store,
                                          const std::map<std::string, tiles::Bytes>& old_tiles,
                                          const std::map<std::string, tiles::Bytes>& package,
                                          std::int64_t& imported) {
  imported = 0;
  for (const auto& [key, entry] : store.Entries()) {
    const auto tile = store.Get(key);
    ASSERT_TRUE(tile) << key << " does not read";
    const auto in_package = package.find(key);
    if (in_package != package.end() && *tile == in_package->second) {
      ++imported;
      continue;
    }
    const auto old = old_tiles.find(key);
    ASSERT_TRUE(old != old_tiles.end())
        << key << ": a tile of neither the old store nor the package";
    ASSERT_EQ(*tile, old->second) << key << ": neither as it was nor as the package has it";
  }
  for (const auto& [key, tile] : old_tiles) ASSERT_TRUE(store.Get(key)) << key << " was lost";
}

// Nothing but the store file and the folder's lock is left in `data` (an
// undo record or a temporary file would mean opening did not put right what
// the kill left).
inline void ExpectOnlyStoreAndLock(const std::filesystem::path& data) {
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "tiles.dat" || name == "orlenta.lock") << name << " left after opening";
  }
}

// What the kills of KillImportAtEach did.
struct KillsDone {
  int Killed = 0;
  // How many of the package's tiles the stores that opened held.
  std::set<std::int64_t> Imported;
  std::map<std::string, int> ByCall;  // kill points per call name

  // "<kills> kills at <points> of <calls> calls (fsync 8, ...)".
  std::string Summary(std::size_t points, std::size_t calls) const {
    std::string by_call;
    for (const auto& [name, n] : ByCall)
      by_call += fmt::format("{}{} {}", by_call.empty() ? "" : ", ", name, n);
    return fmt::format("{} kills at {} of {} calls ({})", Killed, points, calls, by_call);
  }
};

// For each point in turn: `run_killed` starts the import afresh on the old
// store, with strace told to kill it there, and says whether it was killed;
// then the store at `store` (under TestKey) must open holding the old tiles
// and a number of the package's tiles that `whole_commits` holds.
inline void KillImportAtEach(const std::vector<KillPoint>& points, std::size_t calls,
                             const std::function<bool(const KillPoint&)>& run_killed,
                             const std::filesystem::path& store,
                             const std::map<std::string, tiles::Bytes>& old_tiles,
                             const std::map<std::string, tiles::Bytes>& package,
                             const std::set<std::int64_t>& whole_commits, KillsDone& done) {
  for (const KillPoint& point : points) {
    SCOPED_TRACE(fmt::format("killed at {} #{} (call {} of {})", point.name, point.ordinal,
                             point.index + 1, calls));
    ++done.ByCall[point.name];
    const bool killed = run_killed(point);
    EXPECT_TRUE(killed) << "the import was not killed";
    done.Killed += killed ? 1 : 0;
    auto opened = tiles::Store::OpenStore(store, tiles::fixtures::TestKey());
    ASSERT_OK(opened);
    std::int64_t imported = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectOldTilesAndPackageTiles(**opened, old_tiles, package, imported));
    ASSERT_TRUE(whole_commits.contains(imported))
        << imported << " tiles of the package: not whole commits";
    done.Imported.insert(imported);
    ExpectOnlyStoreAndLock(store.parent_path());
  }
}

}  // namespace orlenta::reliability
