/*
 * Gives the fixed root under which system-wide settings live, /etc.
 */
#include "platform/known_folders.h"

namespace orlenta::platform {

std::filesystem::path SystemSettingsRoot() { return "/etc"; }

}  // namespace orlenta::platform
