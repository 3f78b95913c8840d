// Map summaries: which keys count as tile positions, and what a set of
// tiles covers across zoom levels.
#include <gtest/gtest.h>

#include "tiles/map_summary.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {
namespace {

TEST(MapSummary, OnlyKeysNamingATilePositionCount) {
  struct Case {
    const char* key;
    bool counts;
  };
  for (const Case& c :
       {Case{"m/0/0/0.webp", true}, Case{"地图/3/7/0.WEBP", true},
        Case{"m/30/1073741823/0.webp", true}, Case{"m/1/2/0.webp", false},  // x beyond 2^z
        Case{"m/1/0/2.webp", false},                                        // y beyond 2^z
        Case{"m/31/0/0.webp", false},                                       // zoom out of range
        Case{"m/01/0/0.webp", false},                                       // leading zero
        Case{"m/-1/0/0.webp", false},                                       // sign
        Case{"m/1/0/0.png", false},                                         // not WebP
        Case{"m/1/0/0.tar.webp", false},                                    // y not a number
        Case{"m.v2/1/0/0.webp", false},                                     // dotted map name
        Case{"/1/0/0.webp", false},                                         // no map name
        Case{"m/1/0/0/0.webp", false}, Case{"m/1/0.webp", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ParseTileKey(c.key).has_value(), c.counts);
  }
  const auto tile = ParseTileKey("地图/3/7/1.webp");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->Map, "地图");
  EXPECT_EQ(tile->Z, 3);
  EXPECT_EQ(tile->X, 7u);
  EXPECT_EQ(tile->Y, 1u);
}

TEST(MapSummary, CoversTheUnionOfTheTilesOfEveryZoom) {
  StoreIndex index;
  for (const char* key : {"m/0/0/0.webp", "m/2/0/0.webp", "m/2/1/1.webp", "n/2/3/3.webp",
                          "n/4/0/15.webp", "readme.txt", "n/1/9/9.webp"}) {
    index.Set(key, storeEntry{8, 1});
  }
  const MapSummaries summaries = SummarizeKeys(index);
  ASSERT_EQ(summaries.size(), 2u);
  const MapSummary& m = summaries.at("m");
  EXPECT_EQ(m.MinZoom, 0);
  EXPECT_EQ(m.MaxZoom, 2);
  EXPECT_DOUBLE_EQ(m.West, -180);  // zoom 0 is the world
  EXPECT_DOUBLE_EQ(m.East, 180);
  const MapSummary& n = summaries.at("n");
  EXPECT_EQ(n.MinZoom, 2);
  EXPECT_EQ(n.MaxZoom, 4);
  // Zoom 2 (3, 3): the south-east quarter's corner; zoom 4 (0, 15): the
  // south-west corner. Together: the whole width of the southern band.
  EXPECT_DOUBLE_EQ(n.West, -180);
  EXPECT_DOUBLE_EQ(n.East, 180);
  EXPECT_NEAR(n.South, -85.0511287798, 1e-9);
  EXPECT_NEAR(n.North, -66.5132604431, 1e-9);
  const MapCenter center = CenterOf(n);
  EXPECT_DOUBLE_EQ(center.Longitude, 0);
  EXPECT_EQ(center.Zoom, 2);

  EXPECT_EQ(Join(std::nullopt, n), n);
  EXPECT_EQ(Join(m, n)->MinZoom, 0);
  EXPECT_EQ(Join(m, n)->MaxZoom, 4);
}

}  // namespace
}  // namespace orlenta::tiles
