// A store file cut short under a running reader (copied over in place, a
// failing disk): the tiles it no longer holds read as not found, the
// process lives on, and the store says once which file failed.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
namespace fs = std::filesystem;

TEST(StoreFileFault, TilesOfACutFileReadAsNotFoundAndTheFailureIsSaidOnce) {
  ScratchDir dir;
  const fs::path path = dir / "maps.dat";
  std::map<std::string, Bytes> tiles;
  for (int i = 0; i < 8; ++i) {
    tiles[fmt::format("m/1/0/{}.webp", i)] =
        FakeWebP(std::string(9000, static_cast<char>('a' + i)));
  }
  {
    auto writer = Store::OpenStore(path, TestKey());
    ASSERT_OK(writer);
    ASSERT_OK((*writer)->Append(tiles));
  }
  auto opened = Store::OpenStore(path, TestKey());
  ASSERT_OK(opened);
  Store& store = **opened;
  std::vector<std::string> said;
  store.OnUnreadable([&](const std::string& message) { said.push_back(message); });
  for (const auto& [key, tile] : tiles) ASSERT_EQ(store.Get(key), tile) << key;

  // Cut inside the fourth tile: the first three still lie in the file.
  const auto entries = store.Entries();
  const std::uint32_t cut = entries.at("m/1/0/3.webp").Offset + 100;
  fs::resize_file(path, cut);
  for (const auto& [key, tile] : tiles) {
    const storeEntry entry = entries.at(key);
    const bool whole = entry.Offset + entry.Size <= cut;
    base::ByteBuffer buffer;
    EXPECT_EQ(store.Get(key).has_value(), whole) << key;
    EXPECT_EQ(store.GetInto(key, buffer), whole) << key;
    if (whole) EXPECT_EQ(store.Get(key), tile) << key;
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], ::testing::HasSubstr(path.string()));
}

}  // namespace
}  // namespace orlenta::tiles
