// The child that the child process tests start: it says what it was given,
// holds on, or starts a child of its own, as its first argument asks.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

using namespace orlenta::platform;

[[noreturn]] void holdForever() {
  std::promise<void> never;
  never.get_future().wait();
  std::abort();
}

void say(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Starts `helper hold` with standard error shared, waits until it is ready,
// says so, and holds on.
int nest(const std::string& helper) {
  ChildSpec launch{helper, {"hold"}, std::nullopt, true};
  auto child = ChildProcess::Spawn(launch);
  if (!child) return 2;
  const int out = (*child)->TakeStdout();
  PipeWake never;
  std::string seen;
  std::byte buffer[64];
  while (seen.find('\n') == std::string::npos) {
    auto n = ReadPipe(out, buffer, never);
    if (!n || *n == 0) return 3;
    seen.append(reinterpret_cast<const char*>(buffer), *n);
  }
  say(stdout, "ready\n");
  holdForever();
}

}  // namespace

int main(int argc, char** argv) {
  SetBinaryStandardOutput();
  const std::vector<std::string> args = Arguments(argc, argv);
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "say" && args.size() == 5) {
    say(stdout, args[2]);
    say(stderr, args[3]);
    return std::atoi(args[4].c_str());
  }
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) say(stdout, args[i] + '\n');
    return 0;
  }
  if (mode == "env") {
    for (std::size_t i = 2; i < args.size(); ++i) {
      auto value = GetEnvironment(args[i]);
      say(stdout, args[i] + (value ? "=" + *value : " unset") + '\n');
    }
    return 0;
  }
  if (mode == "hold") {
    say(stdout, "ready\n");
    say(stderr, "holding\n");
    holdForever();
  }
  if (mode == "nest" && args.size() == 3) return nest(args[2]);
  return 64;
}
