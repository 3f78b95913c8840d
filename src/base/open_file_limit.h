// The process's limit on open files. A server facing many clients needs
// far more descriptors than the usual default soft limit (often 1024, or
// lower where a launcher sets it), while the hard limit is usually ample.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace orlenta::base {

// Raises the soft limit on open files to the hard limit. Returns the soft
// limit now in force.
Result<std::uint64_t> RaiseOpenFileLimit();

// The soft limit on open files now in force; 0 when it cannot be read.
std::uint64_t OpenFileLimit();

}  // namespace orlenta::base
