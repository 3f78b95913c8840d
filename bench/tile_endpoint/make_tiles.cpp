// Writes the tile set of the endpoint benchmark: COUNT tiles of random bytes
// behind a WebP signature, 5 to 50 KB with a mean of about 20 KB, as files
// DIR/files/<map>/<z>/<x>/<y>.webp, and their request paths in DIR/paths.txt.
//
//   bench_make_tiles DIR [COUNT] [SEED]
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_make_tiles DIR [COUNT] [SEED]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  std::mt19937_64 rng(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  std::set<std::tuple<int, int, int>> used;
  std::ofstream paths(dir / "paths.txt");
  std::vector<char> tile;
  long long total = 0;
  for (int i = 0; i < count; ++i) {
    int z, x, y;
    do {
      z = 12 + static_cast<int>(rng() % 5);
      x = static_cast<int>(rng() % (1u << z));
      y = static_cast<int>(rng() % (1u << z));
    } while (!used.emplace(z, x, y).second);
    // u² puts the mean at a third of the way up: 5 + 45/3 = 20 KB.
    const double u = unit(rng);
    const std::size_t size = 5 * 1024 + static_cast<std::size_t>(45 * 1024 * u * u);
    tile.resize(size);
    for (std::size_t k = 0; k < size; k += 8) {
      const std::uint64_t r = rng();
      for (std::size_t b = 0; b < 8 && k + b < size; ++b)
        tile[k + b] = static_cast<char>(r >> (8 * b));
    }
    std::memcpy(tile.data(), "RIFF", 4);
    std::memcpy(tile.data() + 8, "WEBP", 4);
    const std::string key = fmt::format("bench/{}/{}/{}.webp", z, x, y);
    const fs::path file = dir / "files" / key;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(tile.data(), static_cast<std::streamsize>(size));
    paths << '/' << key << '\n';
    total += static_cast<long long>(size);
  }
  fmt::print("{} tiles, {:.1f} MB, mean {:.1f} KB\n", count, total / 1e6, total / 1024.0 / count);
  return paths ? 0 : 1;
}
