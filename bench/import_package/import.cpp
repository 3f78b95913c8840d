// Importing a map package into an overlay store: packages of N tiles of
// about 2.5 KB (deflated zip entries), into an empty overlay or into one that
// already holds a given number of bytes (tiles of 20 KB, the mean map tile).
// For each size: tiles/s of the import, bytes written to disk by the process
// (/proc/self/io) beside the package's tile bytes, and the time just to read
// and decompress every entry of the same zip (the floor the rewrites stand
// on). The stores and packages go to the temporary folder (TMPDIR), so the
// caller picks the file system.
//
//   bench_import [--overlay BYTES | --overlay-tiles TILES] [N ...]
//                 (default: empty, 25000 100000; --overlay-tiles holds tiles of 256 bytes)
//
// Prints for each size: RESULT tiles overlay_bytes seconds tiles/s written tile_bytes read_s
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "package.h"
#include "tiles/store.h"
#include "tiles/store_write.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orlenta;

namespace {

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long long writtenBytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == "write_bytes:") return value;
  }
  return -1;
}

// Every entry read and decompressed once, nothing kept.
double readAll(const fs::path& path, long long& bytes) {
  const auto start = Clock::now();
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (zip == nullptr) throw std::runtime_error("zip_open");
  std::vector<char> buf(1 << 16);
  bytes = 0;
  const zip_int64_t n = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) continue;
    zip_int64_t got;
    while ((got = zip_fread(f, buf.data(), buf.size())) > 0) bytes += got;
    zip_fclose(f);
  }
  zip_discard(zip);
  return since(start);
}

// An overlay of `tiles` tiles of `kTile` bytes, written in one pass, under
// keys no package uses.
void makeOverlay(const fs::path& path, const tiles::StoreKey& key, long long tiles,
                 std::size_t kTile) {
  auto builder = tiles::StoreBuilder::Create(path, key);
  if (!builder) throw std::runtime_error(builder.error().text());
  std::mt19937_64 rng(tiles);
  std::map<std::string, tiles::Bytes> batch;
  for (long long i = 0; i < tiles; ++i) {
    tiles::Bytes body(kTile);
    for (std::size_t j = 0; j < body.size(); j += 8) {
      const std::uint64_t word = rng();
      std::memcpy(body.data() + j, &word, std::min<std::size_t>(8, body.size() - j));
    }
    batch.emplace(fmt::format("held/16/{}/{}.webp", i / 1024, i % 1024), std::move(body));
    if (batch.size() == 512 || i + 1 == tiles) {
      if (auto s = builder->Append(batch); !s) throw std::runtime_error(s.error().text());
      batch.clear();
    }
  }
  if (auto s = builder->Commit(); !s) throw std::runtime_error(s.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  long long overlay_bytes = 0;
  long long overlay_tiles = 0;  // small tiles, so that the index is what is large
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--overlay" && i + 1 < argc) {
      overlay_bytes = std::atoll(argv[++i]);
    } else if (std::string_view(argv[i]) == "--overlay-tiles" && i + 1 < argc) {
      overlay_tiles = std::atoll(argv[++i]);
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {25000, 100000};
  std::string templ = (fs::temp_directory_path() / "orlenta-bench-import-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;
  tiles::StoreKey key;
  key.Key = "bench-data-key-0123456789abcdef0";
  double first_rate = 0;
  int status = 0;
  try {
    for (int tiles : sizes) {
      const fs::path package = dir / fmt::format("package-{}.zip", tiles);
      bench::MakePackage(package, tiles);
      long long plain = 0;
      const double read_time = readAll(package, plain);

      const fs::path store_path = dir / fmt::format("tiles-{}.dat", tiles);
      if (overlay_bytes > 0) makeOverlay(store_path, key, overlay_bytes / (20 * 1024), 20 * 1024);
      if (overlay_tiles > 0) makeOverlay(store_path, key, overlay_tiles, 256);
      const auto held =
          fs::exists(store_path) ? static_cast<long long>(fs::file_size(store_path)) : 0;
      auto store = tiles::Store::OpenStore(store_path, key);
      if (!store) throw std::runtime_error(store.error().text());
      const long long before = writtenBytes();
      const auto start = Clock::now();
      auto result = (*store)->Import(package);
      const double import_time = since(start);
      const long long written = writtenBytes() - before;
      if (!result) throw std::runtime_error(result.error().text());
      if (result->Imported != tiles)
        throw std::runtime_error(fmt::format("imported {}", result->Imported));
      const double rate = tiles / import_time;
      if (first_rate == 0) first_rate = rate;
      fmt::print(
          "import {:>6} tiles into {:.0f} MB ({:.0f} MB plain, zip {:.0f} MB): {:6.2f} s, "
          "{:7.0f} tiles/s, {:7.0f} MB written ({:.2f} x the tile bytes); read+decompress "
          "only {:.2f} s (import / read {:.1f}); tiles/s vs the first size {:.2f}\n",
          tiles, held / 1e6, plain / 1e6, fs::file_size(package) / 1e6, import_time, rate,
          written / 1e6, static_cast<double>(written) / static_cast<double>(plain), read_time,
          import_time / read_time, rate / first_rate);
      std::printf("RESULT %d %lld %.3f %.0f %lld %lld %.3f\n", tiles, held, import_time, rate,
                  written, plain, read_time);
      std::fflush(stdout);
      (void)(*store)->Close();
      fs::remove(package);
      fs::remove(store_path);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_import: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
