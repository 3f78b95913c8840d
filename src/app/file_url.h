// The file URL under which the system's file browser shows a folder.
#pragma once

#include <filesystem>
#include <string>

namespace orlenta::app {

// "file://" + the absolute path with forward slashes (backslashes turned
// round, "file:///" before a drive letter), each byte that cannot stand in
// a URL path percent-encoded: a "#" or a blank in a folder name must not cut
// the address short.
std::string FileURL(const std::filesystem::path& folder);

}  // namespace orlenta::app
