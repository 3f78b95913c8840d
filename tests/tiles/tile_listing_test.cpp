// The preview's listing of a store generation: key counts per map and tile
// positions per map and zoom, and a store listing each generation anew.
#include "tiles/tile_listing.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;

// Copies the range that Tiles returns into a vector, so that EXPECT_EQ can check the positions and
// their order in one comparison.
std::vector<TilePosition> TilesOf(const TileListing& listing, std::string_view map, int zoom) {
  const auto tiles = listing.Tiles(map, zoom);
  return {tiles.begin(), tiles.end()};
}

TEST(TileListing, CountsKeysAndOrdersPositionsByNumber) {
  StoreIndex index;
  for (const char* key : {"m/4/10/2.webp", "m/4/9/3.webp", "m/4/9/11.webp", "m/2/1/1.webp",
                          "m/1/5/5.webp",  // beyond 2^1: a key of m, but no position
                          "m/readme.txt", "n/0/0/0.webp", "loose.webp"}) {
    index.Set(key, storeEntry{8, 1});
  }
  const TileListing listing(index);
  // The six keys of m are its four placed tiles, the out-of-range 5/5 and readme.txt; loose.webp
  // has no map segment and is counted nowhere.
  EXPECT_EQ(listing.KeyCounts(), (std::map<std::string, std::int64_t>{{"m", 6}, {"n", 1}}));
  // By number, not by text: 9 before 10, 3 before 11.
  EXPECT_EQ(TilesOf(listing, "m", 4), (std::vector<TilePosition>{{9, 3}, {9, 11}, {10, 2}}));
  EXPECT_EQ(TilesOf(listing, "m", 2), (std::vector<TilePosition>{{1, 1}}));
  // Zoom 1 of m holds only the out-of-range 5/5, zoom 3 has no keys, -1 and 31 lie outside the
  // zooms used here, and x is an unknown map: each must give an empty range.
  for (const auto& [map, zoom] : {std::pair{"m", 1}, {"m", 3}, {"m", -1}, {"m", 31}, {"x", 4}}) {
    EXPECT_TRUE(listing.Tiles(map, zoom).empty()) << map << " " << zoom;
  }
}

TEST(TileListing, EachStoreGenerationIsListedAnew) {
  ScratchDir dir;
  auto store = Store::OpenStore(dir / "tiles.dat", TestKey());
  ASSERT_OK(store);
  EXPECT_TRUE((*store)->Listing()->KeyCounts().empty());
  ASSERT_OK((*store)->Append({{"m/1/0/0.webp", ToBytes("a")}}));
  const auto first = (*store)->Listing();
  // With no write in between, both calls must return the same handle; the handles are compared,
  // not the listings' contents.
  EXPECT_EQ(first, (*store)->Listing()) << "one listing per generation";
  ASSERT_OK((*store)->Append({{"m/1/1/0.webp", ToBytes("b")}}));
  EXPECT_EQ(TilesOf(*(*store)->Listing(), "m", 1), (std::vector<TilePosition>{{0, 0}, {1, 0}}));
  EXPECT_EQ(TilesOf(*first, "m", 1), (std::vector<TilePosition>{{0, 0}}))
      << "a listing already handed out stays as it was";
  ASSERT_OK((*store)->Remove({"m/1/0/0.webp"}));
  EXPECT_EQ(TilesOf(*(*store)->Listing(), "m", 1), (std::vector<TilePosition>{{1, 0}}));
  ASSERT_OK((*store)->Clear());
  // Clearing must drop m from the counts altogether, since an entry left at zero would make the
  // map non-empty.
  EXPECT_TRUE((*store)->Listing()->KeyCounts().empty());
  EXPECT_TRUE((*store)->Listing()->Tiles("m", 1).empty());
}

}  // namespace
}  // namespace orlenta::tiles
