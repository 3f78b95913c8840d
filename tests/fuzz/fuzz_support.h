// Helpers shared by the fuzz targets and the seed generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tiles/store.h"

namespace orlenta::fuzz {

// A folder of this process for the files a target writes, on a memory file
// system when there is one (flushes there cost nothing). Removed at exit.
const std::filesystem::path& ScratchDir();

void WriteBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);
void WriteBytes(const std::filesystem::path& path, std::string_view text);
std::string ReadBytes(const std::filesystem::path& path);

// The key every target and seed uses.
tiles::StoreKey FuzzKey();

// Stops the process with a message when an invariant fails, so libFuzzer
// records the input.
[[noreturn]] void Fail(std::string_view what);
inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

}  // namespace orlenta::fuzz
