// Zip map packages for the benchmarks: N tiles of about 2.5 KB, half random
// and half repetitive (so deflate has work both ways), named
// pkg/bench/<z>/<x>/<y>.webp.
#pragma once

#include <filesystem>

namespace orlenta::bench {

// Writes the package of `tiles` tiles to `path`; throws std::runtime_error.
void MakePackage(const std::filesystem::path& path, int tiles);

}  // namespace orlenta::bench
