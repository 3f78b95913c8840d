// FolderLock against other processes: a child started while the lock is
// held, and a holder killed while it holds it (a forked copy of this test,
// which only POSIX systems make).
#include "base/files.h"

#include <gtest/gtest.h>

#include "support/expect_ok.h"
#include "support/posix_child.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace orlenta::base {
namespace {
namespace fs = std::filesystem;

TEST(FolderLock, AdmitsOneHolderAndTheKernelReleasesIt) {
  const orlenta::testing::ScratchDir scratch;
  const fs::path dir = scratch.path();
  const fs::path data = dir / "data";
  fs::create_directories(data);
  fs::create_directories(dir / "elsewhere");
  auto first = FolderLock::Acquire(data);
  ASSERT_OK(first);
  auto second = FolderLock::Acquire(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "另一个 Orlenta 已在运行：" + data.string());

  // A child started while the lock is held does not inherit it.
  pid_t sleeper = 0;
  char* sleep_args[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, sleep_args, environ), 0);
  first = FolderLock::Acquire(dir / "elsewhere");  // drops the lock on data/
  EXPECT_OK(FolderLock::Acquire(data)) << "the lock outlived its holder";

  // A holder that dies without letting go: the kernel releases its lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const auto held = FolderLock::Acquire(data);
    (void)!::write(ready[1], held ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  EXPECT_FALSE(FolderLock::Acquire(data));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_OK(FolderLock::Acquire(data));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace orlenta::base
