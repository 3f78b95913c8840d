/*
 * Checks that a store opened with the wrong key is recognised by its WebP tiles, since opening
 * alone does not reveal it. The first test writes stores with one key, reopens them with the same
 * or another key and runs the check. The second pins down how the sampled keys are spread over the
 * index, which lets the check reach WebP tiles behind many others. The last goes through the
 * service, where a refused store must leave the loaded base and overlay in place.
 */
#include <gtest/gtest.h>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/key_check.h"
#include "tiles/service.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;

// A store at `path` written with `key`.
void WriteStoreOf(const std::filesystem::path& path, const StoreKey& key,
                  const std::map<std::string, Bytes>& tiles) {
  auto store = Store::OpenStore(path, key);
  ASSERT_OK(store);
  ASSERT_OK((*store)->Append(tiles));
  ASSERT_OK((*store)->Close());
}

std::map<std::string, Bytes> WebPTiles(int count) {
  std::map<std::string, Bytes> tiles;
  for (int i = 0; i < count; ++i) {
    tiles.emplace("m/9/" + std::to_string(i) + "/0.webp", FakeWebP("tile" + std::to_string(i)));
  }
  return tiles;
}

TEST(KeyCheck, AWrongKeyOfTheRightLengthIsRefusedWhereWebPTilesAreExpected) {
  ScratchDir dir;
  // 300 PNG tiles in front of three WebP ones: the sample must reach those.
  std::map<std::string, Bytes> mostly_png;
  for (int i = 0; i < 300; ++i)
    mostly_png.emplace("a/1/" + std::to_string(i) + "/0.png", ToBytes("png"));
  // The z prefix sorts these after the 300 PNG keys, so a sample of the first few keys alone would
  // find no WebP tile.
  for (int i = 0; i < 3; ++i)
    mostly_png.emplace("z/1/0/" + std::to_string(i) + ".webp", FakeWebP("w"));
  // The right key, with three of every four WebP tiles damaged.
  std::map<std::string, Bytes> mostly_damaged = WebPTiles(40);
  int nth = 0;
  for (auto& [key, tile] : mostly_damaged) {
    // Positions 0, 4, 8 and so on stay intact, 10 of 40. That is enough to accept the key, so
    // damage to most tiles must not be reported as a wrong key.
    if (nth++ % 4 != 0) tile = ToBytes("damaged");
  }
  std::map<std::string, Bytes> png_only = {{"p/1/0/0.png", ToBytes("png")}};

  struct Case {
    const char* name;
    std::map<std::string, Bytes> tiles;
    StoreKey opened_with;
    bool refused;
  };
  const Case cases[] = {
      {"right key", WebPTiles(1000), TestKey(), false},
      {"wrong key, many tiles", WebPTiles(1000), OtherKey(), true},
      {"wrong key, one tile", WebPTiles(1), OtherKey(), true},
      {"wrong key, WebP keys behind many others", mostly_png, OtherKey(), true},
      {"right key, most tiles damaged", mostly_damaged, TestKey(), false},
      {"wrong key, no WebP keys: not judged", png_only, OtherKey(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / ("store" + std::to_string(n++) + ".dat");
    WriteStoreOf(path, TestKey(), c.tiles);
    auto store = Store::OpenStore(path, c.opened_with);
    // Opening succeeds in the wrong-key cases too; the mismatch shows only in CheckStoreKey below.
    ASSERT_OK(store);
    const auto checked = CheckStoreKey(**store);
    EXPECT_EQ(checked.has_value(), !c.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "数据密钥与地图数据文件不匹配：" + path.string());
    }
  }
  // A missing file is an empty store: nothing to judge.
  auto empty = Store::OpenStore(dir / "none.dat", OtherKey());
  ASSERT_OK(empty);
  EXPECT_OK(CheckStoreKey(**empty));
}

TEST(KeyCheck, SpreadKeysSampleTheWholeIndex) {
  ScratchDir dir;
  WriteStoreOf(dir / "s.dat", TestKey(), WebPTiles(100));
  auto store = Store::OpenStore(dir / "s.dat", TestKey());
  ASSERT_OK(store);
  const auto all = [](std::string_view) { return true; };
  const auto sample = (*store)->SpreadKeys(16, all);
  ASSERT_EQ(sample.size(), 16u);
  // Every sixth key in file order: the first, and one from the last sixth.
  std::vector<std::string> in_order;
  // Asking for as many keys as there are returns all of them in order, which gives the reference
  // list for the sample.
  for (const auto& key : (*store)->SpreadKeys(100, all)) in_order.push_back(key);
  ASSERT_EQ(in_order.size(), 100u);
  // The step is 100 / 16 = 6, rounded down, so the sample holds positions 0, 6 and so on up to 90.
  // Position 96 would be a seventeenth key and is left out.
  for (std::size_t i = 0; i < sample.size(); ++i) EXPECT_EQ(sample[i], in_order[i * 6]);
  EXPECT_TRUE((*store)->SpreadKeys(16, [](std::string_view) { return false; }).empty());
  EXPECT_EQ((*store)->SpreadKeys(500, all).size(), 100u);
}

TEST(KeyCheck, TheServiceKeepsWhatItHadWhenAStoreIsRefused) {
  ScratchDir dir;
  WriteStoreOf(dir / "good.dat", TestKey(), WebPTiles(2));
  WriteStoreOf(dir / "other.dat", OtherKey(), WebPTiles(2));
  auto service = NewService();
  ASSERT_OK(service->LoadBase(dir / "good.dat", TestKey()));
  ASSERT_OK(service->LoadOverlay(dir / "good.dat", TestKey()));
  const auto base = service->Base();
  const auto overlay = service->Overlay();
  const std::string refused = "数据密钥与地图数据文件不匹配：" + (dir / "other.dat").string();
  // Both files hold the same keys and tiles and differ only in the key they were written with, so
  // the refusal comes from the key check and not from missing entries.
  auto loaded = service->LoadBase(dir / "other.dat", TestKey());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), refused);
  loaded = service->LoadOverlay(dir / "other.dat", TestKey());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), refused);
  EXPECT_EQ(service->Base(), base);
  EXPECT_EQ(service->Overlay(), overlay);
  EXPECT_EQ(service->Get("m/9/1/0.webp"), FakeWebP("tile1"));
  EXPECT_OK(service->Close());
}

}  // namespace
}  // namespace orlenta::tiles
