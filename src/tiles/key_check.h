// Whether a store was opened with the data key it was enciphered with.
//
// AES-CTR with a wrong key of the right length fails nowhere: every tile
// deciphers into noise of its own length. Before a store is served, a few of
// its WebP tiles are deciphered and must carry the WebP signature.
#pragma once

#include "base/error.h"
#include "tiles/store.h"

namespace orlenta::tiles {

// How many tiles the check deciphers at most, spread over the index.
inline constexpr std::size_t kKeyCheckTiles = 16;

// Fails with "数据密钥与地图数据文件不匹配：<path>" when the store holds a key
// ending in ".webp" and none of up to kKeyCheckTiles such tiles, spread over
// the index, deciphers to a WebP image. A store without WebP keys (other
// images, or none) is not judged.
base::Status CheckStoreKey(const Store& store);

}  // namespace orlenta::tiles
