// PNG and JPEG tiles turned into WebP through libwebp, for tiles made by
// tools that write no WebP. Kept out of the tile library: only the store
// tool converts, the window takes WebP only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace orlenta::tiles {

// A PNG (told by its signature, RasterFormatOf) becomes lossless WebP (its transparency kept, as an
// alpha channel only where the PNG has one); a JPEG becomes lossy WebP at `quality` (0-100). Images
// wider or taller than 8192 pixels are refused, so a small damaged tile cannot make us decode a
// huge one. Errors are in English from the decoders, behind a Chinese head.
base::Result<std::vector<std::uint8_t>> ConvertToWebP(std::span<const std::uint8_t> data,
                                                      int quality);

}  // namespace orlenta::tiles
