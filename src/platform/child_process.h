// A child program started with its output captured: standard input from
// the null device, standard output and standard error each on a pipe
// (or standard error shared with this process).
// Nothing else of this process (listening sockets, connections, files)
// reaches the child. And reading such a pipe in a way another thread can
// end, for readers that must stop while something else still holds the
// pipe open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace orlenta::platform {

struct ChildSpec {
  std::string Program;            // a path, or a name looked up in PATH
  std::vector<std::string> Args;  // without the program name
  // The child's whole environment ("NAME=value"); absent means the parent's.
  std::optional<std::vector<std::string>> Env;
  // The child writes its errors where this process writes its own, and
  // there is no pipe for them.
  bool ShareStandardError = false;
};

// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
  int Code = 0;
  int Signal = 0;  // 0 when it exited by itself
  bool CoreDumped = false;
  // The processor time it used, in user and in system mode together.
  std::chrono::microseconds CpuTime{0};

  bool Succeeded() const { return Signal == 0 && Code == 0; }
};

// The wording of an end: "exit status 1", "signal: killed".
std::string DescribeExit(const ChildExit& exit);

class ChildProcess {
 public:
  static SysResult<std::unique_ptr<ChildProcess>> Spawn(const ChildSpec& child);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Read ends of the output pipes; the caller takes them over and closes
  // them (CloseFile), and reads them with ReadPipe. -1 for standard error
  // when the child shares ours.
  int TakeStdout() { return std::exchange(out_, -1); }
  int TakeStderr() { return std::exchange(err_, -1); }

  // Blocks until the child has ended and collects it.
  SysResult<ChildExit> Wait();

  // Ends the child at once unless it has already been collected (its
  // process id may then belong to someone else). Does not wait. On Windows
  // what the child started ends with it, and the child ends at the latest
  // when this object is destroyed (so destroy it only after Wait).
  void Kill();

 private:
  ChildProcess(std::intptr_t process, int out, int err) : process_(process), out_(out), err_(err) {}

  std::intptr_t process_;  // the process id (POSIX) or handle (Windows)
  // Windows: the job object the child runs in, which ends it, and whatever
  // it started, when its last handle closes: ours, closed with this object
  // or by the system when this process ends, however it ends.
  std::intptr_t job_ = 0;
  int out_;
  int err_;
  std::mutex mu_;  // guards collected_
  bool collected_ = false;
};

// Raised once, it ends every ReadPipe given it, those waiting now and those
// called later.
class PipeWake {
 public:
  PipeWake();
  PipeWake(const PipeWake&) = delete;
  PipeWake& operator=(const PipeWake&) = delete;
  ~PipeWake();

  void Raise();

 private:
  friend SysResult<std::size_t> ReadPipe(int fd, std::span<std::byte> buffer, const PipeWake& wake);
  // The system's object to wait on; when it could not be made, reads end
  // only with their pipe.
  std::intptr_t handle_;
};

// Waits for bytes on the read end of a pipe and reads up to buffer.size() of
// them; 0 once the pipe has ended (every writer closed it) or `wake` was
// raised.
SysResult<std::size_t> ReadPipe(int fd, std::span<std::byte> buffer, const PipeWake& wake);

}  // namespace orlenta::platform
