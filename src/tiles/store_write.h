// The pieces of a store rewrite, exposed for tests and tools.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {

enum class CopyMethod {
  Kernel,    // copy_file_range where the file system allows it, else a read loop
  ReadLoop,  // always the 1 MiB positioned-read loop
};

// Copies the n bytes at offset 8 of `in` to the current position of `out`.
// A file shorter than 8 + n fails with the incomplete-data message.
base::Status copyStoreData(int in, int out, std::int64_t n, CopyMethod method = CopyMethod::Kernel);

// Writes the index as compact JSON followed by its length (32-bit LE).
base::Status writeStoreIndexTail(int out, const StoreIndex& index);

}  // namespace orlenta::tiles
