#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orlenta::base {
namespace {
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orlenta-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t EntriesIn(const fs::path& d) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(FilesTest, ReplaceCreatesFolderAndFileWithMode) {
  const fs::path target = dir_ / "a" / "b" / "state.json";
  ASSERT_TRUE(ReplaceFileContents(target, "one"));
  EXPECT_EQ(Slurp(target), "one");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms(0755));
  ASSERT_TRUE(ReplaceFileContents(target, "two"));
  EXPECT_EQ(Slurp(target), "two");
  EXPECT_EQ(EntriesIn(target.parent_path()), 1u);
}

TEST_F(FilesTest, ExistingFolderKeepsItsPermissions) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms(0700), fs::perm_options::replace);
  ASSERT_TRUE(ReplaceFileContents(dir_ / "f", "x"));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(FilesTest, UncommittedFileLeavesTargetAndNoTemporary) {
  const fs::path target = dir_ / "tiles.dat";
  ASSERT_TRUE(ReplaceFileContents(target, "old"));
  {
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->temp_path().parent_path(), dir_);
    EXPECT_TRUE(file->temp_path().filename().string().starts_with("tiles.dat.tmp-"));
    ASSERT_TRUE(file->Write("new"));
  }
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_EQ(EntriesIn(dir_), 1u);
}

TEST_F(FilesTest, FailedRenameRemovesTemporary) {
  const fs::path target = dir_ / "occupied";
  fs::create_directories(target / "child");  // a non-empty folder cannot be renamed over
  auto file = AtomicFile::Create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("x"));
  EXPECT_FALSE(file->Commit());
  EXPECT_EQ(EntriesIn(dir_), 1u);
}

TEST_F(FilesTest, ReadAtReadsExactlyOrFails) {
  fs::create_directories(dir_);
  const fs::path p = dir_ / "f";
  ASSERT_TRUE(ReplaceFileContents(p, "0123456789"));
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::byte buf[4];
  ASSERT_TRUE(ReadAt(fd, 3, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "3456");
  const auto short_read = ReadAt(fd, 8, buf);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().text(), "unexpected EOF");
  ::close(fd);
}

TEST(ExecutablePathTest, PointsAtThisTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "base_test");
}

}  // namespace
}  // namespace orlenta::base
