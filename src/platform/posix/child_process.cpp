/*
 * Starts a program with its output on pipes, reads those pipes, and reports how the child ended.
 * Spawn makes the pipes, hands the child the write ends and keeps the read ends in a ChildProcess,
 * which closes them when destroyed. ReadPipe blocks until there is output, end of file or a raised
 * PipeWake, so another thread can end a read that would otherwise last as long as anyone holds the
 * write end. Wait and Kill may run on different threads and share mu_ and collected_, which keep a
 * kill from reaching a process id that has been given back.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace orlenta::platform {
namespace {

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    // An empty name makes DescribeExit print the number: signal 31 becomes "signal: signal 31".
    default: return {};
  }
}

// The pointers lead into items, which must outlive the result and stay unchanged; the closing
// nullptr is how exec finds the end.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns the file actions and attributes of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
};

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  // -1 marks the descriptor as gone, so a second call does nothing.
  fd = -1;
}

std::chrono::microseconds timeOf(const timeval& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

ChildExit exitOf(int status, const rusage& usage) {
  const auto cpu = timeOf(usage.ru_utime) + timeOf(usage.ru_stime);
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status), WCOREDUMP(status) != 0, cpu};
  return {WEXITSTATUS(status), 0, false, cpu};
}

}  // namespace

std::string DescribeExit(const ChildExit& exit) {
  if (exit.Signal == 0) return "exit status " + std::to_string(exit.Code);
  std::string_view name = signalName(exit.Signal);
  std::string text = name.empty() ? "signal: signal " + std::to_string(exit.Signal)
                                  : "signal: " + std::string(name);
  if (exit.CoreDumped) text += " (core dumped)";
  return text;
}

SysResult<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const ChildSpec& child) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (!child.ShareStandardError && ::pipe2(err, O_CLOEXEC) != 0) {
    // Closing may change errno, so it is saved first.
    int e = errno;
    closeIfOpen(out[0]);
    closeIfOpen(out[1]);
    return std::unexpected(e);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 lose close-on-exec and survive into the program; the closing from 3 up
  // must come after them, or their sources would be gone.
  posix_spawn_file_actions_adddup2(&setup.Actions, out[1], 1);
  if (!child.ShareStandardError) posix_spawn_file_actions_adddup2(&setup.Actions, err[1], 2);
  // Nothing else of ours (listening sockets, connections) reaches the child,
  // even descriptors that some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.Actions, 3);

  // The child starts with default signal handling and nothing blocked,
  // whatever this thread happens to have.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.Attr, &all);
  posix_spawnattr_setsigmask(&setup.Attr, &none);
  // Without these flags the two sets above are ignored.
  posix_spawnattr_setflags(&setup.Attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(child.Args.size() + 1);
  argv_strings.push_back(child.Program);
  argv_strings.insert(argv_strings.end(), child.Args.begin(), child.Args.end());
  std::vector<char*> argv = cStrings(argv_strings);
  std::vector<char*> envp;
  // An Env that is set but empty gives the child no variables at all; an unset one passes on ours.
  if (child.Env) envp = cStrings(*child.Env);
  char** env = child.Env ? envp.data() : environ;

  pid_t pid = -1;
  bool search = child.Program.find('/') == std::string::npos;
  int rc =
      search
          ? posix_spawnp(&pid, child.Program.c_str(), &setup.Actions, &setup.Attr, argv.data(), env)
          : posix_spawn(&pid, child.Program.c_str(), &setup.Actions, &setup.Attr, argv.data(), env);
  // While we held a write end, reading the pipe would never reach end of file, even after the
  // child has gone.
  closeIfOpen(out[1]);
  closeIfOpen(err[1]);
  // posix_spawn returns its error number and does not report through errno.
  if (rc != 0) {
    closeIfOpen(out[0]);
    closeIfOpen(err[0]);
    return std::unexpected(rc);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], err[0]));
}

ChildProcess::~ChildProcess() {
  closeIfOpen(out_);
  closeIfOpen(err_);
}

SysResult<ChildExit> ChildProcess::Wait() {
  const auto pid = static_cast<pid_t>(process_);
  // Wait without collecting, so that Kill never signals a reused process id:
  // the exited child keeps its id until it is collected below, under mu_.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  // The child has already exited, so wait4 below returns without blocking and Kill is held up only
  // briefly.
  std::lock_guard lock(mu_);
  int status = 0;
  rusage usage{};
  pid_t got;
  do {
    got = ::wait4(pid, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  collected_ = true;
  if (got < 0) return std::unexpected(errno);
  return exitOf(status, usage);
}

void ChildProcess::Kill() {
  std::lock_guard lock(mu_);
  if (!collected_) ::kill(static_cast<pid_t>(process_), SIGKILL);
}

PipeWake::PipeWake() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PipeWake::~PipeWake() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Adds to the eventfd's counter, which ReadPipe never reads back: the wake stays raised and ends
// every later ReadPipe on it too.
void PipeWake::Raise() {
  if (handle_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(static_cast<int>(handle_), &one, sizeof one);
}

SysResult<std::size_t> ReadPipe(int fd, std::span<std::byte> buffer, const PipeWake& wake) {
  const int closing = static_cast<int>(wake.handle_);
  pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                   {.fd = closing, .events = POLLIN, .revents = 0}};
  while (true) {
    int ready = ::poll(fds, closing >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The wake goes before waiting output, which stays unread; its 0 looks the same to the caller
    // as end of file.
    if (closing >= 0 && (fds[1].revents & POLLIN) != 0) return 0;
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
}

}  // namespace orlenta::platform
