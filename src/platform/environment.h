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

}  // namespace orlenta::platform
