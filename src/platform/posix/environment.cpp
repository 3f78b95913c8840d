/*
 * Reads and changes the process environment, and wipes chosen entries from the memory block it
 * started with. That block is separate from what setenv builds: a changed or removed variable
 * leaves its old text there, still shown in /proc/self/environ, until EraseOriginalEnvironment
 * zeroes it. The functions share the C library's environ without a lock, so no thread may change
 * it while another reads.
 */
#include "platform/environment.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace orlenta::platform {

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to nothing gives an empty string, not nullopt.
  if (value == nullptr) return std::nullopt;
  return value;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void RemoveEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {

// [start, end) of the environment block the kernel shows for this process:
// fields 50 and 51 of /proc/self/stat, counted after the name in brackets
// (which may itself hold spaces and brackets). {0, 0} where there is none.
std::pair<std::uintptr_t, std::uintptr_t> originalEnvironmentBlock() {
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last bracket ends the name, even for one such as "a) b".
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {0, 0};
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  std::uintptr_t start = 0, end = 0;
  for (int number = 3; fields >> field; ++number) {  // the state is field 3
    if (number == 50) start = std::stoull(field);
    if (number == 51) {
      end = std::stoull(field);
      break;
    }
  }
  if (start == 0 || end <= start) return {0, 0};
  return {start, end};
}

}  // namespace

void EraseOriginalEnvironment(const std::string& prefix) {
  const auto [start, end] = originalEnvironmentBlock();
  char* entry = reinterpret_cast<char*>(start);
  char* const block_end = reinterpret_cast<char*>(end);
  while (entry < block_end) {
    const std::size_t length = ::strnlen(entry, static_cast<std::size_t>(block_end - entry));
    if (std::string_view(entry, length).starts_with(prefix)) ::explicit_bzero(entry, length);
    // Steps over the entry and its null byte: "A=1" has length 3, so the next begins 4 further on.
    entry += length + 1;
  }
}

std::vector<std::pair<std::string, std::string>> EnvironmentEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    const char* equals = std::strchr(*p, '=');
    // An entry wiped by EraseOriginalEnvironment but still in environ is an empty string and is
    // skipped here.
    if (equals == nullptr) continue;
    entries.emplace_back(std::string(*p, static_cast<std::size_t>(equals - *p)),
                         std::string(equals + 1));
  }
  return entries;
}

}  // namespace orlenta::platform
