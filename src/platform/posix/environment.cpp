#include "platform/environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orlenta::platform {

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return value;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void RemoveEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::pair<std::string, std::string>> EnvironmentEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    const char* equals = std::strchr(*p, '=');
    if (equals == nullptr) continue;
    entries.emplace_back(std::string(*p, static_cast<std::size_t>(equals - *p)),
                         std::string(equals + 1));
  }
  return entries;
}

}  // namespace orlenta::platform
