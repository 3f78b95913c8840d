// Opening a store after a crash: an append that did not finish is undone by
// its record, a record torn while it was written is dropped, and temporary
// files of the store are removed; a store whose folder another writer holds
// is read as its last commit left it and nothing is touched.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "base/files.h"
#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"
#include "tiles/store_undo.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
namespace fs = std::filesystem;

// A store at `path` whose one commit holds the tile "committed".
std::shared_ptr<Store> CommittedStore(const fs::path& path) {
  auto store = Store::OpenStore(path, TestKey());
  EXPECT_OK(store);
  if (!store) return nullptr;
  EXPECT_OK((*store)->Append({{"m/0/0/0.webp", FakeWebP("committed")}}));
  return *store;
}

TEST(StoreUndo, OpeningPutsTheFolderBackToTheLastCommit) {
  struct Case {
    const char* name;
    bool record;              // a record of the committed size
    std::string torn_record;  // else, these bytes as the record
    std::string appended;     // bytes after the committed end
    bool locked_elsewhere;    // another writer holds the folder's lock
    // Besides tiles.dat and the two names that are no temporary files of it.
    std::vector<std::string> files_after;
    bool cut;  // the appended bytes are gone
  };
  const Case cases[] = {
      {"an append cut short", true, "", "half a batch", false, {"orlenta.lock"}, true},
      {"a record torn before the store was touched",
       false,
       "TILEUNDO\x01",
       "",
       false,
       {"orlenta.lock"},
       true},
      {"only temporary files of the store", false, "", "", false, {"orlenta.lock"}, true},
      {"another writer's append in progress",
       true,
       "",
       "its batch",
       true,
       {"orlenta.lock", "tiles.dat.tmp-123", "tiles.dat.undo"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path path = dir / "tiles.dat";
    ASSERT_TRUE(CommittedStore(path));
    const std::string committed = ReadFile(path);
    if (c.record) ASSERT_OK(WriteUndoRecord(path, committed.size()));
    if (!c.torn_record.empty()) WriteFile(dir / "tiles.dat.undo", c.torn_record);
    WriteFile(path, committed + c.appended);
    WriteFile(dir / "tiles.dat.tmp-123", "left by a crash");
    WriteFile(dir / "other.dat.tmp-12", "not this store's");
    WriteFile(dir / "tiles.dat.tmp-x1", "not a temporary name");
    std::optional<base::FolderLock> writer;
    if (c.locked_elsewhere) {
      auto lock = base::FolderLock::Acquire(dir.path());
      ASSERT_OK(lock);
      writer.emplace(std::move(*lock));
    }

    auto store = Store::OpenStore(path, TestKey());
    ASSERT_OK(store);
    EXPECT_EQ((*store)->Get("m/0/0/0.webp"), FakeWebP("committed"));
    EXPECT_EQ((*store)->Count(), 1);
    EXPECT_EQ(ReadFile(path), c.cut ? committed : committed + c.appended);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name != "tiles.dat" && name != "other.dat.tmp-12" && name != "tiles.dat.tmp-x1") {
        files.push_back(name);
      }
    }
    EXPECT_THAT(files, ::testing::UnorderedElementsAreArray(c.files_after));
    EXPECT_TRUE(fs::exists(dir / "other.dat.tmp-12"));
    EXPECT_TRUE(fs::exists(dir / "tiles.dat.tmp-x1"));

    // The next append goes after the last commit, whatever lay beyond it.
    if (!c.locked_elsewhere) {
      ASSERT_OK((*store)->Append({{"m/0/0/1.webp", FakeWebP("next")}}));
      EXPECT_TRUE(ReadFile(path).starts_with(committed));
      auto reopened = Store::OpenStore(path, TestKey());
      ASSERT_OK(reopened);
      EXPECT_EQ((*reopened)->Get("m/0/0/1.webp"), FakeWebP("next"));
    }
  }
}

// A failed write of the staged tiles or a rollback leaves the file as its
// last commit left it and no record behind.
TEST(StoreUndo, RollbackAndCloseDropWhatWasStaged) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "rollback");
    ScratchDir dir;
    const fs::path path = dir / "tiles.dat";
    auto store = CommittedStore(path);
    ASSERT_TRUE(store);
    const std::string committed = ReadFile(path);
    ASSERT_OK(store->Stage({{"m/0/0/1.webp", FakeWebP("staged")}}));
    EXPECT_TRUE(fs::exists(dir / "tiles.dat.undo"));
    EXPECT_FALSE(store->Get("m/0/0/1.webp")) << "staged tiles are visible before the commit";
    ASSERT_OK(by_close ? store->Close() : store->Rollback());
    EXPECT_EQ(ReadFile(path), committed);
    EXPECT_FALSE(fs::exists(dir / "tiles.dat.undo"));
    if (!by_close) {
      ASSERT_OK(store->Commit());  // nothing staged: nothing written
      EXPECT_EQ(ReadFile(path), committed);
    }
  }
}

}  // namespace
}  // namespace orlenta::tiles
