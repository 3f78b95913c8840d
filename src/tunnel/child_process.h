// A child program started with its output captured: standard input from
// the null device, standard output and standard error each on a pipe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orlenta::tunnel {

struct ChildSpec {
  std::string Program;            // a path, or a name looked up in PATH
  std::vector<std::string> Args;  // without the program name
  // The child's whole environment; absent means the parent's.
  std::optional<std::vector<std::string>> Env;
};

class ChildProcess {
 public:
  // Failure carries the system's reason ("fork/exec <program>: ...").
  static base::Result<std::shared_ptr<ChildProcess>> Spawn(const ChildSpec& child);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Read ends of the output pipes; the caller takes them over and closes them.
  int TakeStdout();
  int TakeStderr();

  // Blocks until the child has exited and collects it. Success for exit
  // status 0; otherwise a failure worded "exit status N" or "signal: killed".
  base::Status Wait();

  // Sends SIGKILL unless the child has already been collected (its process
  // id may then belong to someone else). Does not wait.
  void Kill();

 private:
  ChildProcess(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}

  pid_t pid_;
  int out_;
  int err_;
  std::mutex mu_;  // guards collected_
  bool collected_ = false;
};

// The wording of a wait status: "exit status 1", "signal: killed".
std::string DescribeWaitStatus(int status);

}  // namespace orlenta::tunnel
