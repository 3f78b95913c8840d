#include "tiles/key_check.h"

#include "tiles/importer.h"
#include "platform/files.h"

namespace orlenta::tiles {

base::Status CheckStoreKey(const Store& store) {
  const std::vector<std::string> sample = store.SpreadKeys(kKeyCheckTiles, HasWebPExtension);
  if (sample.empty()) return base::Ok();
  base::ByteBuffer tile;
  for (const std::string& key : sample) {
    // One good tile is enough: a wrong key turns every tile into noise, while
    // a right one leaves a damaged tile or two for `check` to find.
    if (store.GetInto(key, tile) && isWebP(tile.bytes())) return base::Ok();
  }
  return base::Failf("数据密钥与地图数据文件不匹配：{}", platform::Utf8Path(store.Path()));
}

}  // namespace orlenta::tiles
