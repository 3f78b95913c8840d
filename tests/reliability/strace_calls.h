// A program's file-system calls as strace records them (-f -y: a thread id
// before each call, descriptors annotated with their paths), and the kill
// points of a crash test that strace makes SIGKILL the program at: one call
// each, named by its system call and its place among the thread's calls of
// that name, since strace counts `when=` for each system call and each
// thread apart.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orlenta::reliability {

// The strace option that watches every call that changes a file or a
// folder's entries.
inline constexpr std::string_view kWatchedCalls =
    "trace=openat,write,pwrite64,ftruncate,fsync,fdatasync,rename,renameat,renameat2,unlink,"
    "unlinkat";

// The strace options that watch those calls on a store, its undo record and
// their folder, and on nothing else (`store` as the kernel names it, with
// no symbolic link on the way).
inline std::vector<std::string> WatchStore(const std::filesystem::path& store) {
  return {"-e", std::string(kWatchedCalls), "-P", store.string(),
          "-P", store.string() + ".undo",   "-P", store.parent_path().string()};
}

// One traced call: its thread, its name, its path arguments (descriptor
// arguments appear as the path strace annotates them with) and whether it
// succeeded.
struct Call {
  std::string thread;
  std::string name;
  std::vector<std::string> paths;
  bool ok = false;
};

// The calls that ended (a call cut short by a kill has no result), in order.
inline std::vector<Call> ParseTrace(const std::filesystem::path& log) {
  static const std::regex line_re(R"(^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+))");
  // A quoted path, or the path strace puts after a descriptor number.
  static const std::regex path_re(R"re("([^"]*)"|\d<([^>]*)>)re");
  std::vector<Call> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, line_re)) continue;
    Call call{m[1], m[2], {}, m[4] != "-1"};
    const std::string args = m[3];
    for (std::sregex_iterator it(args.begin(), args.end(), path_re), end; it != end; ++it) {
      call.paths.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Whether strace saw the program die of SIGKILL.
inline bool KilledInTrace(const std::filesystem::path& log) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("+++ killed by SIGKILL") != std::string::npos) return true;
  }
  return false;
}

// The `ordinal`-th call named `name` of a thread (from 1).
struct KillPoint {
  std::string name;
  int ordinal = 0;
  std::size_t index = 0;  // its place among all the recorded calls

  // The strace option that kills the program as it enters that call, before
  // the call has any effect.
  std::string Inject() const {
    return fmt::format("inject={}:signal=SIGKILL:when={}", name, ordinal);
  }
};

// Every call of `calls` that is not a write, the writes next to them (the
// first tiles of a batch, its index and length field), and every
// `stride`-th of the writes between. The threads must make their calls one
// after the other: a point that an earlier thread reaches first (its
// opening of the store, say, before the import's thread runs) would kill
// that thread, and is left out.
inline std::vector<KillPoint> PlanKills(const std::vector<Call>& calls, std::size_t stride) {
  auto is_write = [&](std::size_t i) {
    return i < calls.size() && (calls[i].name == "write" || calls[i].name == "pwrite64");
  };
  std::vector<KillPoint> points;
  std::map<std::pair<std::string, std::string>, int> seen;  // (name, thread) -> calls so far
  std::size_t writes = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    const int ordinal = ++seen[{call.name, call.thread}];
    bool reached_before = false;
    for (auto it = seen.lower_bound({call.name, ""});
         it != seen.end() && it->first.first == call.name; ++it) {
      if (it->first.second != call.thread && it->second >= ordinal) reached_before = true;
    }
    bool near_other = false;
    for (std::size_t j = i >= 3 ? i - 3 : 0; j <= i + 3; ++j) {
      if (j < calls.size() && !is_write(j)) near_other = true;
    }
    const bool in_stride = is_write(i) && ++writes % stride == 0;
    if (!reached_before && (!is_write(i) || near_other || in_stride)) {
      points.push_back({call.name, ordinal, i});
    }
  }
  return points;
}

}  // namespace orlenta::reliability
