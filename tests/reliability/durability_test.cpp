// Durability of file replacement and of appends in place, seen from outside:
// the probe's file-system calls recorded by strace must flush every temporary
// file before it is renamed over its target and the folder after it, flush
// folders made on the way into their parents, and flush the folder after a
// removal; an append in place must flush its undo record and the folder
// before it changes the store, and the store before the record goes; and a
// failure of any one of those flushes (made to fail by strace) must be
// reported, naming what failed. An overlay of an unreadable format, moved
// aside at start, is flushed to its folder too. A crash test that kills the
// process cannot see any of this, as the page cache survives it.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "strace_calls.h"
#include "support/run_command.h"
#include "support/tile_fixtures.h"

namespace orlenta::reliability {
namespace {

namespace fs = std::filesystem;
using orlenta::testing::RunCommand;
using orlenta::testing::ScratchDir;
using ::testing::HasSubstr;

bool IsRename(const Call& c) {
  return c.name == "rename" || c.name == "renameat" || c.name == "renameat2";
}
bool IsSync(const Call& c) { return c.name == "fsync" || c.name == "fdatasync"; }
bool IsFlushOf(const Call& c, const fs::path& path) {
  return IsSync(c) && c.ok && !c.paths.empty() && fs::path(c.paths.front()) == path;
}

// Whether a flush of `path` occurs in calls[from, to).
bool FlushedBetween(const std::vector<Call>& calls, std::size_t from, std::size_t to,
                    const fs::path& path) {
  for (std::size_t i = from; i < to && i < calls.size(); ++i) {
    if (IsFlushOf(calls[i], path)) return true;
  }
  return false;
}

const std::vector<std::string> kOperations = {"append", "record", "clear"};
// The leak checker of a sanitizer build cannot work under ptrace; the probe
// is watched for its file-system calls, not its leaks.
constexpr const char* kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";
constexpr const char* kTraced =
    "trace=mkdir,mkdirat,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat";

class DurabilityTest : public ::testing::Test {
 protected:
  // A fresh folder for one run; canonical, as strace shows resolved paths.
  fs::path Fresh() {
    const fs::path folder = dir_ / std::to_string(++runs_);
    fs::create_directories(folder);
    return fs::canonical(folder);
  }

  std::vector<Call> Trace(const std::string& op, const fs::path& folder,
                          std::string_view traced = kTraced) {
    const fs::path log = dir_ / ("trace-" + std::to_string(runs_));
    auto run =
        RunCommand({"strace", "-E", kNoLeakCheck, "-f", "-qq", "-y", "-e", std::string(traced),
                    "-o", log.string(), ORLENTA_DURABILITY_PROBE, op, folder.string()});
    EXPECT_EQ(run.exit_code, 0) << op << ": " << run.out << run.err;
    return ParseTrace(log);
  }

  ScratchDir dir_;
  int runs_ = 0;
};

TEST_F(DurabilityTest, EveryReplacementFlushesTheFileBeforeItsRenameAndTheFolderAfter) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op);
    const fs::path folder = Fresh();
    const std::vector<Call> calls = Trace(op, folder);
    std::size_t renames = 0, made = 0, removed = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Call& c = calls[i];
      if (!c.ok) continue;
      // The window in which the flush after this call must happen: up to the
      // next rename, or to the end.
      std::size_t next = i + 1;
      while (next < calls.size() && !IsRename(calls[next])) ++next;
      if (IsRename(c)) {
        ASSERT_EQ(c.paths.size(), 2u) << c.name;
        const fs::path temp = c.paths[0], target = c.paths[1];
        ++renames;
        EXPECT_TRUE(FlushedBetween(calls, 0, i, temp)) << temp << " renamed before it was flushed";
        EXPECT_TRUE(FlushedBetween(calls, i + 1, next, target.parent_path()))
            << "the folder of " << target << " not flushed after the rename";
      } else if (c.name == "mkdir" || c.name == "mkdirat") {
        const fs::path made_dir = c.paths.back();
        ++made;
        EXPECT_TRUE(FlushedBetween(calls, i + 1, next, made_dir.parent_path()))
            << made_dir << " not flushed into its parent before anything was renamed into it";
      } else if (c.name == "unlink" || c.name == "unlinkat") {
        const fs::path gone = c.paths.back();
        ++removed;
        EXPECT_TRUE(FlushedBetween(calls, i + 1, calls.size(), gone.parent_path()))
            << "the folder of " << gone << " not flushed after the removal";
      }
    }
    // What the check above saw: the probe's replacements and its new folder.
    EXPECT_EQ(renames, op == "record" ? 2u : 1u);
    EXPECT_EQ(made, 1u);
    EXPECT_EQ(removed, op == "record" ? 0u : 1u);  // the store, or an undo record
  }
}

bool IsWriteTo(const Call& c, const fs::path& path) {
  return (c.name == "write" || c.name == "pwrite64" || c.name == "ftruncate") && c.ok &&
         !c.paths.empty() && fs::path(c.paths.front()) == path;
}
bool IsOpenOf(const Call& c, const fs::path& path) {
  return c.name == "openat" && c.ok && !c.paths.empty() && fs::path(c.paths.front()) == path;
}
bool IsUnlinkOf(const Call& c, const fs::path& path) {
  return (c.name == "unlink" || c.name == "unlinkat") && c.ok && !c.paths.empty() &&
         fs::path(c.paths.back()) == path;
}

// The first call in [from, end) that `is` holds for, or calls.size().
template <class Pred>
std::size_t Find(const std::vector<Call>& calls, std::size_t from, Pred is) {
  while (from < calls.size() && !is(calls[from])) ++from;
  return from;
}

// The order that makes a crash at any moment leave the old store or the
// new one: the undo record and its folder flushed before the store's first
// changed byte, the store flushed before the record is removed, the folder
// flushed after. Opening after a cut append cuts the store back and flushes
// it before the record goes.
TEST_F(DurabilityTest, AppendsInPlaceFlushTheirUndoRecordFirstAndTheStoreBeforeItGoes) {
  for (const std::string op : {"append", "recover"}) {
    SCOPED_TRACE(op);
    const fs::path folder = Fresh() / "data";
    const fs::path store = folder / "tiles.dat", undo = folder / "tiles.dat.undo";
    const std::vector<Call> calls = Trace(op, folder.parent_path(), kWatchedCalls);
    const std::size_t made = Find(calls, 0, [&](const Call& c) { return IsOpenOf(c, undo); });
    ASSERT_LT(made, calls.size()) << "no undo record was written";
    const std::size_t changed =
        Find(calls, made, [&](const Call& c) { return IsWriteTo(c, store); });
    ASSERT_LT(changed, calls.size()) << "the store was not appended to in place";
    EXPECT_TRUE(FlushedBetween(calls, made, changed, undo))
        << "the store changed before its undo record was flushed";
    EXPECT_TRUE(FlushedBetween(calls, made, changed, folder))
        << "the store changed before the undo record's folder was flushed";
    const std::size_t removed =
        Find(calls, changed, [&](const Call& c) { return IsUnlinkOf(c, undo); });
    ASSERT_LT(removed, calls.size()) << "the undo record was never removed";
    std::size_t last_change = changed;
    for (std::size_t i = changed; i < removed; ++i) {
      if (IsWriteTo(calls[i], store)) last_change = i;
    }
    EXPECT_TRUE(FlushedBetween(calls, last_change + 1, removed, store))
        << "the undo record was removed before the store's last change was flushed";
    EXPECT_TRUE(FlushedBetween(calls, removed + 1, calls.size(), folder))
        << "the folder not flushed after the undo record was removed";
    if (op == "recover") {
      // The cut append's own record goes by the recovery: a truncation first.
      EXPECT_EQ(calls[last_change].name, "ftruncate") << "opening did not cut the store back";
    }
  }
}

// Not a replacement: the existing file only changes its name, and that
// change is what must reach the disk.
TEST_F(DurabilityTest, AnUnreadableOverlayMovedAsideIsFlushedToItsFolder) {
  const fs::path data = Fresh() / "data";
  const std::vector<Call> calls = Trace("move-aside", data.parent_path());
  std::size_t moved = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (IsRename(c) && c.ok &&
        c.paths == std::vector<std::string>{data / "tiles.dat", data / "tiles.dat.bak"}) {
      moved = i;
    }
  }
  ASSERT_LT(moved, calls.size()) << "the overlay was not renamed to tiles.dat.bak";
  EXPECT_TRUE(FlushedBetween(calls, moved + 1, calls.size(), data))
      << "the folder not flushed after the move";
}

TEST_F(DurabilityTest, AFailedFlushOrRenameIsReportedAndNamesWhatFailed) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op);
    std::size_t syncs = 0;
    for (const Call& c : Trace(op, Fresh())) syncs += IsSync(c) ? 1 : 0;
    ASSERT_GT(syncs, 0u);
    // Each flush in turn fails; then the first rename does.
    std::vector<std::string> injections;
    for (std::size_t k = 1; k <= syncs; ++k) {
      injections.push_back("inject=fsync,fdatasync:error=EIO:when=" + std::to_string(k));
    }
    injections.push_back("inject=rename,renameat,renameat2:error=EISDIR:when=1");
    for (const auto& injection : injections) {
      SCOPED_TRACE(injection);
      const fs::path folder = Fresh();
      auto run = RunCommand({"strace", "-E", kNoLeakCheck, "-f", "-qq", "-o", "/dev/null", "-e",
                             "trace=fsync,fdatasync,rename,renameat,renameat2", "-e", injection,
                             ORLENTA_DURABILITY_PROBE, op, folder.string()});
      EXPECT_EQ(run.exit_code, 1) << "the failure was swallowed: " << run.out;
      EXPECT_THAT(run.out, HasSubstr(folder.string())) << "the message names no file or folder";
    }
  }
}

}  // namespace
}  // namespace orlenta::reliability
