/*
 * Starts a program with posix_spawnp, waits for it and returns its exit code and both output
 * streams. Output goes to unlinked temporary files instead of pipes, so the child cannot block on
 * a full pipe while this process waits, and reading can follow the exit.
 */
#include "support/run_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace orlenta::testing {
namespace {

// An unnamed file that the child writes into and this process reads back.
struct Capture {
  Capture() {
    char name[] = "/tmp/orlenta-capture-XXXXXX";
    fd = ::mkstemp(name);
    // With the name gone, the file lives until its last descriptor closes, so nothing is left
    // behind.
    if (fd >= 0) ::unlink(name);
  }
  ~Capture() {
    if (fd >= 0) ::close(fd);
  }
  std::string Read() const {
    std::string text;
    char buffer[4096];
    // The child's stdout or stderr shares this descriptor's file offset, which its writes move
    // forward. pread at an own position starts from byte 0 regardless.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }
  int fd = -1;
};

// The pointers borrow from texts, which must outlive them unchanged; the closing null ends the
// list for the spawn call.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const auto& t : texts) pointers.push_back(const_cast<char*>(t.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>* env) {
  CommandResult result;
  Capture out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd, 2);
  auto args = Pointers(argv);
  std::vector<std::string> env_copy = env != nullptr ? *env : std::vector<std::string>{};
  auto envp = Pointers(env_copy);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                                env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns its error number directly. exit_code keeps its -1 here, as it does
  // after a signal.
  if (rc != 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = out.Read();
  result.err = err.Read();
  return result;
}

}  // namespace orlenta::testing
