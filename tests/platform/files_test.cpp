// The file calls that differ most between systems: replacement of a file
// that is open and mapped, exclusive creation, whole-file locks, positioned
// reads and names outside ASCII. The same tests run on Linux and, built for
// Windows, under wine.
#include "platform/files.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/mapping.h"
#include "support/expect_ok.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace orlenta::platform {
namespace {

using testing::ScratchDir;

std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// The error number of a failed open; 0 when it opened (and is closed again).
int openError(SysResult<int> opened) {
  if (opened) return CloseFile(*opened) == 0 ? 0 : -1;
  return opened.error();
}

std::string readAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  auto got = ReadSomeAt(fd, offset, std::as_writable_bytes(std::span(out.data(), out.size())));
  EXPECT_OK(got);
  out.resize(got.value_or(0));
  return out;
}

TEST(PlatformFiles, CreateExclusiveRefusesAnExistingNameAndWritesWhatItIsGiven) {
  ScratchDir dir;
  auto fd = CreateExclusive(dir / "new", 0644);
  ASSERT_OK(fd);
  ASSERT_EQ(WriteSome(*fd, bytesOf("line one\nline two\n")), 18u);
  EXPECT_EQ(SyncFile(*fd), 0);
  EXPECT_EQ(CloseFile(*fd), 0);
  EXPECT_EQ(openError(CreateExclusive(dir / "new", 0644)), EEXIST);
  // Bytes as written: no line ending is translated on any system.
  EXPECT_EQ(testing::ReadFile(dir / "new"), "line one\nline two\n");
  EXPECT_EQ(openError(OpenForReading(dir / "missing")), ENOENT);
}

TEST(PlatformFiles, ReadsAtAnOffsetAndInSequence) {
  ScratchDir dir;
  testing::WriteFile(dir / "f", "0123456789");
  auto fd = OpenForReading(dir / "f");
  ASSERT_OK(fd);
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::string_view want;
  };
  for (const Case& c : {Case{7, 3, "789"}, Case{0, 4, "0123"}, Case{8, 5, "89"}, Case{10, 4, ""},
                        Case{99, 1, ""}}) {
    EXPECT_EQ(readAt(*fd, c.offset, c.size), c.want) << "at " << c.offset;
  }
  auto info = InfoOf(*fd);
  ASSERT_OK(info);
  EXPECT_TRUE(info->Regular);
  EXPECT_EQ(info->Size, 10u);
  EXPECT_EQ(CloseFile(*fd), 0);

  fd = OpenForReading(dir / "f");
  ASSERT_OK(fd);
  std::string part(6, '\0');
  for (std::string_view want : {"012345", "6789", ""}) {
    auto got = ReadSome(*fd, std::as_writable_bytes(std::span(part.data(), part.size())));
    ASSERT_OK(got);
    EXPECT_EQ(std::string_view(part).substr(0, *got), want);
  }
  EXPECT_EQ(CloseFile(*fd), 0);

  auto folder = InfoOf(dir.path());
  ASSERT_OK(folder);
  EXPECT_TRUE(folder->Folder);
  EXPECT_FALSE(folder->Regular);
}

// A store is rewritten into a new file renamed over the old one while
// readers still hold (and have mapped) the old one.
TEST(PlatformFiles, ReplacingAnOpenMappedFileKeepsItsReadersOnTheOldBytes) {
  ScratchDir dir;
  testing::WriteFile(dir / "store", "old content");
  auto reader = OpenForReading(dir / "store");
  ASSERT_OK(reader);
  const auto mapped = MapReadOnly(*reader, 11);
  ASSERT_EQ(mapped.size(), 11u);

  auto writer = CreateExclusive(dir / "store.tmp-1", 0644);
  ASSERT_OK(writer);
  ASSERT_EQ(WriteSome(*writer, bytesOf("new content!")), 12u);
  ASSERT_EQ(SyncFile(*writer), 0);
  ASSERT_EQ(CloseFile(*writer), 0);
  const int renamed = RenameOver(dir / "store.tmp-1", dir / "store");
#ifdef _WIN32
  if (renamed == EACCES) {
    // No rename of POSIX semantics here (wine, older Windows): nothing moved.
    EXPECT_EQ(testing::ReadFile(dir / "store"), "old content");
    EXPECT_EQ(testing::ReadFile(dir / "store.tmp-1"), "new content!");
    Unmap(mapped);
    EXPECT_EQ(CloseFile(*reader), 0);
    GTEST_SKIP() << "this system cannot replace a file that is open";
  }
#endif
  ASSERT_EQ(renamed, 0);
  EXPECT_EQ(SyncFolder(dir.path()), 0);

  EXPECT_EQ(readAt(*reader, 0, 64), "old content");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(mapped.data()), mapped.size()),
            "old content");
  EXPECT_EQ(testing::ReadFile(dir / "store"), "new content!");
  Unmap(mapped);
  EXPECT_EQ(CloseFile(*reader), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "store.tmp-1"));
}

// What an append in place does: reopen the file it reads, check it is the
// same one, cut what a failed append left, and write on at the end.
TEST(PlatformFiles, AppendingInPlaceToTheFileItReads) {
  ScratchDir dir;
  testing::WriteFile(dir / "store", "committed|left over");
  auto reader = OpenForReading(dir / "store");
  auto writer = OpenForUpdate(dir / "store");
  ASSERT_OK(reader);
  ASSERT_OK(writer);
  EXPECT_TRUE(SameFile(*reader, *writer));
  ASSERT_EQ(Truncate(*writer, 10), 0);
  ASSERT_EQ(SeekTo(*writer, 10), 0);
  ASSERT_EQ(WriteSome(*writer, bytesOf("appended")), 8u);
  ASSERT_EQ(SyncFile(*writer), 0);
  EXPECT_EQ(readAt(*reader, 0, 64), "committed|appended");
  EXPECT_EQ(InfoOf(*reader)->Size, 18u);

  testing::WriteFile(dir / "other", "x");
  auto other = OpenForWriting(dir / "other");
  ASSERT_OK(other);
  EXPECT_FALSE(SameFile(*reader, *other));
  for (int fd : {*reader, *writer, *other}) EXPECT_EQ(CloseFile(fd), 0);

  auto emptied = CreateOrTruncate(dir / "store", 0644);
  ASSERT_OK(emptied);
  EXPECT_EQ(InfoOf(*emptied)->Size, 0u);
  EXPECT_EQ(CloseFile(*emptied), 0);
  EXPECT_EQ(openError(OpenForUpdate(dir / "missing")), ENOENT);
}

TEST(PlatformFiles, AnOpenFileCanBeRemoved) {
  ScratchDir dir;
  testing::WriteFile(dir / "f", "x");
  auto fd = OpenForReading(dir / "f");
  ASSERT_OK(fd);
  EXPECT_EQ(RemoveFile(dir / "f"), 0);
  EXPECT_EQ(CloseFile(*fd), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_EQ(RemoveFile(dir / "f"), ENOENT);
}

// Two descriptors in one process conflict as two processes do, and the lock
// ends with its descriptor.
TEST(PlatformFiles, AWholeFileLockIsHeldAgainstEveryOtherDescriptor) {
  ScratchDir dir;
  auto first = OpenOrCreate(dir / "orlenta.lock", 0644);
  auto second = OpenOrCreate(dir / "orlenta.lock", 0644);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(TryLockWhole(*first), 0);
  EXPECT_EQ(TryLockWhole(*second), EWOULDBLOCK);
  EXPECT_EQ(CloseFile(*first), 0);
  EXPECT_EQ(TryLockWhole(*second), 0);
  EXPECT_EQ(CloseFile(*second), 0);
}

TEST(PlatformFiles, NamesOutsideAsciiReachTheSystemAndLibrariesAsUtf8) {
  ScratchDir dir;
  const std::string name = "\xE7\x93\xA6\xE7\x89\x87 tiles.dat";  // "瓦片 tiles.dat"
  const std::filesystem::path path =
      dir.path() / std::filesystem::path(std::u8string(name.begin(), name.end()));
  ASSERT_EQ(MakeFolder(dir / "sub", 0755), 0);
  EXPECT_EQ(MakeFolder(dir / "sub", 0755), EEXIST);
  auto fd = CreateExclusive(path, 0600);
  ASSERT_OK(fd);
  EXPECT_EQ(SetPermissions(*fd, 0644), 0);
  EXPECT_EQ(CloseFile(*fd), 0);
  auto info = InfoOf(path);
  ASSERT_OK(info);
  EXPECT_TRUE(info->Regular);
  EXPECT_TRUE(Utf8Path(path).ends_with(name));
  bool listed = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listed = listed || Utf8Path(entry.path().filename()) == name;
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace orlenta::platform
