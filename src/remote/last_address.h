// The address the operator last checked, kept beside the version record in
// data/remote-address.json ({"baseUrl": "..."}) so the remote form shows it
// again after a restart. It is written without credentials, as the record
// writes its own, and the version record itself is left as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orlenta::tiles {

inline constexpr std::string_view kLastAddressFile = "remote-address.json";

// The remembered address, or "" when there is none (or it cannot be read:
// the form then shows the default, and the next check writes it again).
std::string LoadLastRemoteAddress(const std::filesystem::path& path);

// Remembers `address` with its user information removed; replaces the file
// atomically.
base::Status SaveLastRemoteAddress(const std::filesystem::path& path, std::string_view address);

}  // namespace orlenta::tiles
