// The process environment, as UTF-8 text on every system. Changes reach the
// child processes started afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlenta::platform {

std::optional<std::string> GetEnvironment(const std::string& name);
void SetEnvironment(const std::string& name, const std::string& value);
void RemoveEnvironment(const std::string& name);

// Every variable as it stands now, name and value, in the system's order.
std::vector<std::pair<std::string, std::string>> EnvironmentEntries();

// Overwrites, in the environment block the process started with, every
// entry whose name starts with `prefix`. Removing a variable only drops it
// from the live environment; the system may still show the original block to
// others (Linux: /proc/<pid>/environ). Call it once the variables are
// removed, so that nothing still points at what it overwrites.
void EraseOriginalEnvironment(const std::string& prefix);

}  // namespace orlenta::platform
