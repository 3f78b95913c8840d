// Children started with their output captured, on Linux and, built for
// Windows, under wine: what reaches the child (arguments exactly, the
// environment given), what comes back (both pipes, the exit status), and
// how it ends (killed, a read woken while the pipe is still held, and on
// Windows the child's own children ending with it).
#include "platform/child_process.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/expect_ok.h"

namespace orlenta::platform {
namespace {

using ::testing::HasSubstr;

// The helper program built beside this test.
std::string helperPath() {
  auto self = ExecutablePath();
  if (!self) return "child_helper";
  return Utf8Path(self->parent_path() / ("child_helper" + self->extension().string()));
}

std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                    std::optional<std::vector<std::string>> env = std::nullopt,
                                    bool share_stderr = false) {
  auto child = ChildProcess::Spawn({helperPath(), std::move(args), std::move(env), share_stderr});
  EXPECT_OK(child);
  return child ? std::move(*child) : nullptr;
}

// Everything the pipe gives until it ends (or `wake` is raised).
std::string readAll(int fd, const PipeWake& wake = PipeWake()) {
  std::string text;
  std::byte buffer[256];
  while (true) {
    auto n = ReadPipe(fd, buffer, wake);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
  CloseFile(fd);
  return text;
}

// Reads until a whole line has come.
std::string readLine(int fd) {
  PipeWake never;
  std::string text;
  std::byte buffer[1];
  while (!text.ends_with('\n')) {
    auto n = ReadPipe(fd, buffer, never);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return text;
}

TEST(ChildProcessRun, BothPipesAndTheExitStatusComeBack) {
  auto child = start({"say", "to out\n", "to err", "3"});
  ASSERT_NE(child, nullptr);
  std::string err;
  std::thread errors([&, fd = child->TakeStderr()] { err = readAll(fd); });
  EXPECT_EQ(readAll(child->TakeStdout()), "to out\n");
  errors.join();
  EXPECT_EQ(err, "to err");  // standard error stays in text mode on Windows
  auto end = child->Wait();
  ASSERT_OK(end);
  EXPECT_FALSE(end->Succeeded());
  EXPECT_EQ(DescribeExit(*end), "exit status 3");

  auto fine = start({"say", "", "", "0"});
  ASSERT_NE(fine, nullptr);
  auto fine_end = fine->Wait();
  ASSERT_OK(fine_end);
  EXPECT_TRUE(fine_end->Succeeded());
}

// Each argument arrives as one, unchanged, however it would be split or
// unquoted on its way through a command line.
TEST(ChildProcessRun, ArgumentsArriveExactly) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "back\\\\\"slash",
      "C:\\Pro gram\\",
      "--opt=a b",
      "\xE4\xB8\xAD\xE6\x96\x87",  // "中文"
      "*?<>|&;$(x)",
  };
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  auto child = start(call);
  ASSERT_NE(child, nullptr);
  std::string expected;
  for (const std::string& arg : args) expected += arg + '\n';
  EXPECT_EQ(readAll(child->TakeStdout()), expected);
  EXPECT_OK(child->Wait());
}

TEST(ChildProcessRun, AGivenEnvironmentIsTheWholeEnvironment) {
  auto child =
      start({"env", "ORLENTA_CHILD_ONE", "ORLENTA_CHILD_TWO", "ORLENTA_CHILD_ABSENT"},
            std::vector<std::string>{"ORLENTA_CHILD_ONE=1", "ORLENTA_CHILD_TWO=\xE5\x80\xBC=two"});
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(
      readAll(child->TakeStdout()),
      "ORLENTA_CHILD_ONE=1\nORLENTA_CHILD_TWO=\xE5\x80\xBC=two\nORLENTA_CHILD_ABSENT unset\n");
  EXPECT_OK(child->Wait());
}

TEST(ChildProcessRun, AMissingProgramFailsToStart) {
  auto self = ExecutablePath();
  ASSERT_OK(self);
  ChildSpec missing;
  missing.Program = Utf8Path(self->parent_path() / "no-such-program");
  auto child = ChildProcess::Spawn(missing);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), ENOENT);
}

TEST(ChildProcessEnd, KillEndsAChildThatWouldRunOn) {
  auto child = start({"hold"});
  ASSERT_NE(child, nullptr);
  const int out = child->TakeStdout();
  EXPECT_EQ(readLine(out), "ready\n");
  child->Kill();
  auto end = child->Wait();
  ASSERT_OK(end);
  EXPECT_FALSE(end->Succeeded());
  child->Kill();  // after the end: harmless
  EXPECT_EQ(readAll(out), "");
}

// A reader of a pipe that the running child still holds open stops when
// woken, and a wake raised before a read ends that read too.
TEST(ChildProcessEnd, AWakeEndsAReadOfAPipeStillHeld) {
  auto child = start({"hold"});
  ASSERT_NE(child, nullptr);
  const int out = child->TakeStdout();
  EXPECT_EQ(readLine(out), "ready\n");
  PipeWake wake;
  SysResult<std::size_t> got = 1;
  std::thread reader([&] {
    std::byte buffer[64];
    got = ReadPipe(out, buffer, wake);
  });
  wake.Raise();
  reader.join();
  ASSERT_OK(got);
  EXPECT_EQ(*got, 0u);
  std::byte buffer[64];
  auto again = ReadPipe(out, buffer, wake);
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0u);
  CloseFile(out);
  child->Kill();
  EXPECT_OK(child->Wait());
}

TEST(ChildProcessEnd, ASharedStandardErrorHasNoPipe) {
  auto child = start({"say", "out\n", "", "0"}, std::nullopt, true);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->TakeStderr(), -1);
  EXPECT_EQ(readAll(child->TakeStdout()), "out\n");
  EXPECT_OK(child->Wait());
}

// On Windows a child's job ends what it started when the child is killed:
// the grandchild writes into our pipe (the standard error it shares with
// its parent), so that pipe ends only once the grandchild is gone. POSIX
// systems have no such bond; there the grandchild lives on.
TEST(ChildProcessEnd, WhatAChildStartedEndsWithIt) {
#ifndef _WIN32
  GTEST_SKIP() << "only Windows ends a child's children with it";
#endif
  auto middle = start({"nest", helperPath()});
  ASSERT_NE(middle, nullptr);
  const int out = middle->TakeStdout();
  const int err = middle->TakeStderr();
  EXPECT_EQ(readLine(out), "ready\n");  // the grandchild runs
  middle->Kill();
  ASSERT_OK(middle->Wait());
  // A grandchild that lived on would hold the pipe forever: a deadline
  // turns that into a failure instead of a hang.
  PipeWake deadline;
  std::mutex mu;
  std::condition_variable ended;
  bool done = false, fired = false;  // guarded by mu
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      fired = true;
      deadline.Raise();
    }
  });
  const std::string seen = readAll(err, deadline);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  ended.notify_all();
  watchdog.join();
  EXPECT_FALSE(fired) << "the grandchild outlived its parent";
  EXPECT_THAT(seen, HasSubstr("holding"));
  CloseFile(out);
}

}  // namespace
}  // namespace orlenta::platform
