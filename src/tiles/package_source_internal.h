// Inside the tile library: what the package sources share beyond their
// public interface.
#pragma once

#include "base/error.h"

namespace orlenta::tiles {

// The distinguished error of an entry over the read limit.
inline base::Error EntryTooLarge() {
  return base::Error("条目超过体积上限", base::ErrorKind::EntryTooLarge);
}

}  // namespace orlenta::tiles
