// gzip streams in memory, over zlib: for the small directories and records
// of tile archives, never for whole files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace orlenta::base {

// The gzip stream of `data`, at zlib's default level.
std::vector<std::uint8_t> GzipCompress(std::span<const std::uint8_t> data);

// The bytes packed in one gzip (or zlib) stream. More than `limit` bytes
// unpacked is an error of kind EntryTooLarge, so a small input cannot make
// the caller hold more; a damaged stream or one that ends early is an error.
Result<std::vector<std::uint8_t>> GzipDecompress(std::span<const std::uint8_t> data,
                                                 std::size_t limit);

}  // namespace orlenta::base
