// A tile folder as a package source: listing in byte order, reads under the
// limit, and the entries that are not plain files (a folder's link, a named
// pipe, which only POSIX systems have).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expect_ok.h"
#include "support/posix_files.h"
#include "support/tile_fixtures.h"
#include "tiles/package_source.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
using orlenta::testing::ExpectValue;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

TEST(TileFolder, ListsFilesInByteOrderAndReadsUnderTheLimit) {
  ScratchDir dir;
  const fs::path root = dir / "p";
  WriteTree(root, {{.name = "b/2.webp", .data = "22"},
                   {.name = "a/1.webp", .data = "1"},
                   {.name = "B.webp", .data = ""},
                   {.name = "c/d/e/3.webp", .data = "333"}});
  fs::create_directories(root / "empty");
  fs::create_directory_symlink(root / "c", root / "link-to-c");
  ASSERT_TRUE(orlenta::testing::MakeNamedPipe(root / "pipe.webp"));

  auto folder = ExpectValue(OpenTileFolder(root));
  ASSERT_TRUE(folder);
  auto listed = folder->List(100);
  ASSERT_OK(listed);
  std::vector<std::string> names;
  for (const auto& entry : *listed) {
    names.push_back(entry.Name + ":" + std::to_string(entry.DeclaredSize));
  }
  EXPECT_THAT(names,
              ElementsAre("B.webp:0", "a/1.webp:1", "b/2.webp:2", "c/d/e/3.webp:3", "pipe.webp:0"));

  // Reaching the limit is allowed; one byte more is the entry-too-large error.
  const auto& three = (*listed)[3];
  EXPECT_EQ(folder->Read(three, 3), ToBytes("333"));
  auto over = folder->Read(three, 2);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(base::ErrorKind::EntryTooLarge));
  // A named pipe is refused at once instead of waiting for a writer.
  auto pipe = folder->Read((*listed)[4], 10);
  ASSERT_FALSE(pipe);
  EXPECT_THAT(pipe.error().text(), ::testing::StartsWith("打开文件失败："));

  // A source past the count stops listing one entry after it.
  auto capped = folder->List(2);
  ASSERT_OK(capped);
  EXPECT_EQ(capped->size(), 3u);

  for (const fs::path& bad : {dir / "missing", root / "a" / "1.webp"}) {
    auto refused = OpenTileFolder(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().text(), ::testing::StartsWith("读取地图资源目录失败："));
  }
}

}  // namespace
}  // namespace orlenta::tiles
