// What a store holds after an import into it was killed and the store was
// opened again (which applies or removes what the import left): each tile
// either as the old store had it or as the package has it, no old tile
// lost, nothing else; and the data folder holds the store and its lock only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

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

}  // namespace orlenta::reliability
