// Tile tags: the published algorithm in its canonical form, kept per store
// generation so that asking again reads nothing, and new with new bytes.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/service.h"
#include "tiles/tile_tag.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;

std::string Hex(const std::optional<TileTag>& tag) {
  return tag ? std::string(View(HexOf(*tag))) : "(none)";
}

TEST(TileTag, IsXxh3Of128BitsInCanonicalHex) {
  // The hash's published values: replicas and other implementations agree
  // only if the digits come out in this order.
  EXPECT_EQ(Hex(TagOf({})), "99aa06d3014798d86001c324468d497f");
  const TileTag tag{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  EXPECT_EQ(Hex(tag), "0123456789abcdeffedcba9876543210");
}

TEST(TileTag, KeptForTheGenerationAndNewWithNewBytes) {
  ScratchDir dir;
  auto store = Store::OpenStore(dir / "tiles.dat", TestKey());
  ASSERT_OK(store);
  ASSERT_OK((*store)->Append({{"m/0/0/0.webp", FakeWebP("first")}}));
  base::ByteBuffer scratch;
  const auto first = (*store)->Tag("m/0/0/0.webp", scratch);
  EXPECT_EQ(Hex(first), Hex(TagOf(FakeWebP("first"))));

  // Spoil the tile's bytes on disk behind the open handle: a tag that is
  // kept does not see it, since asking again reads nothing.
  std::fstream file(dir / "tiles.dat", std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.seekp(8).write("XXXX", 4).flush());
  file.close();
  EXPECT_EQ(Hex((*store)->Tag("m/0/0/0.webp", scratch)), Hex(first));
  base::ByteBuffer body;
  EXPECT_EQ(Hex((*store)->GetTagged("m/0/0/0.webp", body)), Hex(first));

  ASSERT_OK((*store)->Append({{"m/0/0/0.webp", FakeWebP("second")}}));
  EXPECT_EQ(Hex((*store)->Tag("m/0/0/0.webp", scratch)), Hex(TagOf(FakeWebP("second"))));
  EXPECT_EQ(Hex((*store)->Tag("m/9/9/9.webp", scratch)), "(none)");
}

// A write knows the tags of what it writes, and an in-place write leaves the
// tags learnt before valid: after any write, asking for a tag reads no tile.
TEST(TileTag, WritesHandOverTheTagsOfTheirTilesAndKeepThoseKnown) {
  ScratchDir dir;
  auto store = Store::OpenStore(dir / "tiles.dat", TestKey());
  ASSERT_OK(store);
  base::ByteBuffer scratch;
  const auto knownWithoutReading = [&](const char* key, std::string_view bytes) {
    scratch.Clear();
    const auto tag = (*store)->Tag(key, scratch);
    EXPECT_EQ(Hex(tag), Hex(TagOf(FakeWebP(bytes)))) << key;
    EXPECT_TRUE(scratch.empty()) << key << " was read to hash it";
  };
  struct Step {
    const char* what;
    std::function<base::Status()> write;
  };
  for (const Step& step : {
           Step{"into a new file",
                [&] {
                  return (*store)->Append({{"m/0/0/0.webp", FakeWebP("first")}});
                }},
           Step{"in place",
                [&] {
                  return (*store)->Append({{"m/1/0/0.webp", FakeWebP("second")}});
                }},
           Step{"a removal",
                [&] {
                  return (*store)->Remove({"m/9/9/9.webp", "m/2/0/0.webp"});
                }},
       }) {
    SCOPED_TRACE(step.what);
    ASSERT_OK(step.write());
    knownWithoutReading("m/0/0/0.webp", "first");
    if (std::string_view(step.what) != "into a new file")
      knownWithoutReading("m/1/0/0.webp", "second");
  }
}

TEST(TileTag, ServiceTagsTheOverlayFirst) {
  ScratchDir dir;
  auto service = NewService();
  ASSERT_OK(service->LoadBase(dir / "maps.dat", TestKey()));
  ASSERT_OK(service->LoadOverlay(dir / "tiles.dat", TestKey()));
  ASSERT_OK(service->Base()->Append(
      {{"m/0/0/0.webp", FakeWebP("base")}, {"m/0/0/1.webp", FakeWebP("base only")}}));
  ASSERT_OK(service->Overlay()->Append({{"m/0/0/0.webp", FakeWebP("overlay")}}));
  base::ByteBuffer buffer;
  struct Case {
    const char* key;
    std::string tag;
  };
  for (const Case& c :
       {Case{"m/0/0/0.webp", Hex(TagOf(FakeWebP("overlay")))},
        Case{"m/0/0/1.webp", Hex(TagOf(FakeWebP("base only")))}, Case{"m/9/9/9.webp", "(none)"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Hex(service->Tag(c.key, buffer)), c.tag);
    EXPECT_EQ(Hex(service->GetTagged(c.key, buffer)), c.tag);
  }
}

}  // namespace
}  // namespace orlenta::tiles
