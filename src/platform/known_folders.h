// The folders the system sets aside for programs' files.
#pragma once

#include <filesystem>

namespace orlenta::platform {

// Where installed programs keep their machine-wide settings, each in a
// folder of its own: /etc, or on Windows the ProgramData folder
// (C:\ProgramData unless the machine moved it).
std::filesystem::path SystemSettingsRoot();

}  // namespace orlenta::platform
