// A program's file-system calls as strace records them (-f -y: a thread id
// before each call, descriptors annotated with their paths).
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta::reliability {

// The strace option that watches every call that changes a file or a
// folder's entries.
inline constexpr std::string_view kWatchedCalls =
    "trace=openat,write,pwrite64,ftruncate,fsync,fdatasync,rename,renameat,renameat2,unlink,"
    "unlinkat";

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

}  // namespace orlenta::reliability
