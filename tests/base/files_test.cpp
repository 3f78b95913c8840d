#include "base/files.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/expect_ok.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace orlenta::base {
namespace {
namespace fs = std::filesystem;
using orlenta::testing::ReadFile;

class FilesTest : public ::testing::Test {
 protected:
  std::size_t EntriesIn(const fs::path& d) const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  orlenta::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(FilesTest, ReplaceCreatesFolderAndFileWithMode) {
  const fs::path target = dir_ / "a" / "b" / "state.json";
  ASSERT_OK(ReplaceFileContents(target, "one"));
  EXPECT_EQ(ReadFile(target), "one");
  if (orlenta::testing::kFileModes) {
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms(0755));
  }
  ASSERT_OK(ReplaceFileContents(target, "two"));
  EXPECT_EQ(ReadFile(target), "two");
  EXPECT_EQ(EntriesIn(target.parent_path()), 1u);
}

TEST_F(FilesTest, ExistingFolderKeepsItsPermissions) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms(0700), fs::perm_options::replace);
  ASSERT_OK(ReplaceFileContents(dir_ / "f", "x"));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(FilesTest, UncommittedFileLeavesTargetAndNoTemporary) {
  const fs::path target = dir_ / "tiles.dat";
  ASSERT_OK(ReplaceFileContents(target, "old"));
  {
    auto file = AtomicFile::Create(target);
    ASSERT_OK(file);
    EXPECT_EQ(file->temp_path().parent_path(), dir_);
    EXPECT_TRUE(file->temp_path().filename().string().starts_with("tiles.dat.tmp-"));
    ASSERT_OK(file->Write("new"));
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(EntriesIn(dir_), 1u);
}

TEST_F(FilesTest, FailedRenameRemovesTemporary) {
  const fs::path target = dir_ / "occupied";
  fs::create_directories(target / "child");  // a non-empty folder cannot be renamed over
  auto file = AtomicFile::Create(target);
  ASSERT_OK(file);
  ASSERT_OK(file->Write("x"));
  EXPECT_FALSE(file->Commit());
  EXPECT_EQ(EntriesIn(dir_), 1u);
}

TEST_F(FilesTest, ReadAtReadsExactlyOrFails) {
  fs::create_directories(dir_);
  const fs::path p = dir_ / "f";
  ASSERT_OK(ReplaceFileContents(p, "0123456789"));
  const auto opened = platform::OpenForReading(p);
  ASSERT_OK(opened);
  const int fd = *opened;
  std::byte buf[4];
  ASSERT_OK(ReadAt(fd, 3, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "3456");
  const auto short_read = ReadAt(fd, 8, buf);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().text(), "unexpected EOF");
  platform::CloseFile(fd);
}

TEST(ExecutablePathTest, PointsAtThisTestBinary) {
  auto path = ExecutablePath();
  ASSERT_OK(path);
  EXPECT_EQ(path->stem(), "base_test");
}

}  // namespace
}  // namespace orlenta::base
