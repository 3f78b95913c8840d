// Importing an arbitrary zip into a fresh store: the import must end with a
// result or an error, and whatever reached the store must read back as the
// WebP tiles it accepted.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "tiles/importer.h"
#include "tiles/store.h"

using namespace orlenta;

// Each input starts with an empty store, so the counts checked after the import concern this zip
// alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto package = fuzz::ScratchDir() / "package.zip";
  auto store_path = fuzz::ScratchDir() / "tiles.dat";
  fuzz::WriteBytes(package, data, size);
  // If the file of the previous input stayed, its tiles would be opened again and Count() could
  // exceed Imported.
  std::filesystem::remove(store_path);
  auto store = tiles::Store::OpenStore(store_path, fuzz::FuzzKey());
  fuzz::Check(store.has_value(), "a missing store file did not open empty");

  // Starts below any permitted value. Repeated values pass, since the check only forbids going
  // backwards or past the total.
  std::int64_t last = -1;
  std::int64_t calls = 0;
  auto progress = [&](std::int64_t processed, std::int64_t total) {
    fuzz::Check(processed >= 0 && processed <= total && processed >= last, "progress out of order");
    last = processed;
    ++calls;
  };
  auto result = (*store)->Import(package, progress);
  if (result) {
    const auto& r = *result;
    fuzz::Check(r.Imported >= 0 && r.Skipped >= 0 && r.Failed >= 0 && r.Bytes >= 0,
                "negative counts");
    fuzz::Check((r.Imported > 0) == ((*store)->Count() > 0),
                "imported tiles and the store disagree");
    // An upper bound, not an equality, which leaves room for several imported entries ending up
    // under one key.
    fuzz::Check((*store)->Count() <= r.Imported, "the store holds more tiles than were imported");
    // One line beyond kMaxDetails is allowed.
    fuzz::Check(!r.Details || r.Details->size() <= tiles::ImportResult::kMaxDetails + 1,
                "too many detail lines");
    fuzz::Check(calls == 0 || r.Maps.has_value(), "progress without candidates");
  }
  // Runs after a failed import as well, so tiles stored before the error are checked too.
  for (const auto& [key, entry] : (*store)->Entries()) {
    fuzz::Check(tiles::inferTilePath(key) == key, "a stored key is not a canonical tile path");
    auto tile = (*store)->Get(key);
    fuzz::Check(tile && tiles::isWebP(*tile), "a stored tile did not read back as WebP");
  }
  fuzz::Check((*store)->Close().has_value(), "Close failed");
  return 0;
}
