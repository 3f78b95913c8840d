// Whole files in and out, for tests that look at what code wrote or set up
// what it reads. A file that cannot be read reads as empty.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orlenta::testing {

std::string ReadFile(const std::filesystem::path& path);

// Whether files and folders carry POSIX modes (0644, 0755) here; Windows
// keeps none, so tests check modes only where there are some.
#ifdef _WIN32
inline constexpr bool kFileModes = false;
#else
inline constexpr bool kFileModes = true;
#endif

// Replaces the file's content (not atomically: tests only), making missing
// folders first.
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace orlenta::testing
