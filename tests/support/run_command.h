// Runs a program to its end and keeps what it wrote, for tests that watch a
// real process (a tool under strace, the window refusing to start).
#pragma once

#include <string>
#include <vector>

namespace orlenta::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit normally (a signal, or it could not start)
  std::string out;
  std::string err;
};

// argv[0] is looked up on PATH. `env` replaces the environment when given
// ("NAME=value" entries); otherwise the child inherits this process's.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>* env = nullptr);

}  // namespace orlenta::testing
