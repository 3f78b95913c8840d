// Opening a store from arbitrary bytes: the whole validation path, then
// every query and a read of every key.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tiles/store.h"

using namespace orlenta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto path = fuzz::ScratchDir() / "maps.dat";
  fuzz::WriteBytes(path, data, size);
  auto store = tiles::Store::OpenStore(path, fuzz::FuzzKey());
  if (!store) {
    fuzz::Check(!store.error().text().empty(), "an open failure without a message");
    return 0;
  }
  auto& s = **store;
  auto entries = s.Entries();
  fuzz::Check(static_cast<std::int64_t>(entries.size()) == s.Count(), "Count differs from Entries");
  // The 12 is the 8-byte header plus the 4-byte index length. The index takes space too, hence a
  // bound rather than an equality.
  fuzz::Check(s.DataSize() >= 0 && static_cast<std::size_t>(s.DataSize()) + 12 <= size,
              "data section larger than the file");
  std::int64_t counted = 0;
  for (const auto& [name, count] : s.Maps()) {
    fuzz::Check(!name.empty() && count > 0, "an empty map name or count");
    counted += count;
  }
  // Maps may count fewer tiles than the index holds, but not more.
  fuzz::Check(counted <= s.Count(), "Maps counts more tiles than the index holds");
  for (const auto& [key, entry] : entries) {
    // Offsets count from the start of the file, so data begins at 8. With 8 data bytes, offset 8
    // and size 8 end at 16 and pass. The sum is taken in 64 bits.
    fuzz::Check(entry.Offset >= 8 && std::uint64_t{entry.Offset} + entry.Size <=
                                         8 + static_cast<std::uint64_t>(s.DataSize()),
                "an entry outside the data section was accepted");
    auto tile = s.Get(key);
    // Opening may accept such entries; it is Get that must refuse them.
    if (entry.Size == 0 || entry.Size > tiles::kMaxTileSize) {
      fuzz::Check(!tile, "an empty or oversize entry was read");
    } else {
      fuzz::Check(tile && tile->size() == entry.Size, "a valid entry did not read back whole");
    }
  }
  fuzz::Check(s.Close().has_value(), "Close failed");
  // The emptiness test comes first because begin() of an empty container cannot be dereferenced.
  fuzz::Check(entries.empty() || !s.Get(entries.begin()->first), "Get after Close found a tile");
  return 0;
}
