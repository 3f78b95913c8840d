// Reading an arbitrary file as a PMTiles archive: opening must end with a
// source or an error, and a source must list tile paths and read each entry
// under the limit or fail it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tiles/importer.h"
#include "tiles/package_source.h"

using namespace orlenta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::ScratchDir() / "archive.pmtiles";
  fuzz::WriteBytes(path, data, size);
  auto source = tiles::OpenPmTilesPackage(path, "m");
  if (!source) return 0;
  auto entries = (*source)->List(1000);
  if (!entries) return 0;
  fuzz::Check(entries->size() <= 1001, "listed past the limit");
  constexpr std::size_t kLimit = 1 << 16;
  for (const auto& entry : *entries) {
    fuzz::Check(tiles::inferTilePath(entry.Name).has_value(), "an entry is not a tile path");
    auto tile = (*source)->Read(entry, kLimit);
    fuzz::Check(!tile || tile->size() <= kLimit, "read past the limit");
  }
  return 0;
}
