#include "support/run_command.h"

#include <cstddef>
#include <span>
#include <thread>

#include "platform/child_process.h"

namespace orlenta::testing {
namespace {

// Everything the pipe gives until the child closes it.
std::string readAll(int fd) {
  const platform::PipeWake never;
  std::string text;
  std::byte buffer[4096];
  for (;;) {
    const auto n = platform::ReadPipe(fd, buffer, never);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
  platform::CloseFile(fd);
  return text;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>* env) {
  CommandResult result;
  platform::ChildSpec launch{.Program = argv.at(0), .Args = {argv.begin() + 1, argv.end()}};
  if (env != nullptr) launch.Env = *env;
  auto child = platform::ChildProcess::Spawn(launch);
  if (!child) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  // Both pipes at once: a child that fills one while the other is read
  // would wait forever.
  std::thread errors([&, fd = (*child)->TakeStderr()] { result.err = readAll(fd); });
  result.out = readAll((*child)->TakeStdout());
  errors.join();
  const auto end = (*child)->Wait();
  if (end && end->Signal == 0) result.exit_code = end->Code;
  return result;
}

}  // namespace orlenta::testing
