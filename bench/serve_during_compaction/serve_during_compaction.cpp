// The tile endpoint while the overlay is compacted, in the shape the window
// has: one process serves the overlay's tiles and compacts it on a thread of
// its own at background priority. The overlay holds OVERLAY_MB of tiles of
// TILE_KB, half of them unreferenced: every tile was written once and then
// replaced. CONNECTIONS keep-alive clients ask for random tiles of the
// overlay (the file being copied) during the compaction, then as long again
// after it, as the anchor. Prints p50, p99 and the longest request of both,
// the compaction's time and the bytes it reclaimed.
//
//   bench_serve_during_compaction [OVERLAY_MB] [CONNECTIONS] [TILE_KB]
//                                 (default 2000 64 20)
// Last line: "RESULT p50 p99 max p50_anchor p99_anchor max_anchor compact_s
// before_bytes after_bytes" (milliseconds, seconds, bytes).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/background_priority.h"
#include "base/open_file_limit.h"
#include "http/local_server.h"
#include "tile_load.h"
#include "tiles/service.h"
#include "tiles/store.h"
#include "tiles/tile_handler.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orlenta;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string OverlayKey(int i) { return fmt::format("over/14/{}/{}.webp", i / 256, i % 256); }

void Check(const base::Status& s) {
  if (!s) throw std::runtime_error(s.error().text());
}

tiles::Bytes WebPLike(std::mt19937_64& rng, std::size_t size) {
  tiles::Bytes tile(size);
  for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
  std::copy_n("RIFF\0\0\0\0WEBP", 12, tile.begin());
  return tile;
}

// `tiles` tiles of `size` bytes written twice over, each pass staged in
// batches and committed in two halves (as two imports of large packages
// would be): the second pass leaves every byte of the first unreferenced,
// and with them the indexes of the first three commits.
void MakeOverlay(tiles::Store& overlay, int tiles, std::size_t size) {
  std::mt19937_64 rng(11);
  std::vector<tiles::Bytes> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(WebPLike(rng, size));
  std::map<std::string, tiles::Bytes> batch;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [from, to] : {std::pair{0, tiles / 2}, std::pair{tiles / 2, tiles}}) {
      for (int i = from; i < to;) {
        batch.clear();
        for (int n = 0; n < 512 && i < to; ++n, ++i) {
          batch[OverlayKey(i)] = pool[static_cast<std::size_t>(i + pass) % pool.size()];
        }
        Check(overlay.Stage(batch));
      }
      Check(overlay.Commit());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int overlay_mb = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const std::size_t tile_size = static_cast<std::size_t>(argc > 3 ? std::atoi(argv[3]) : 20) * 1000;
  const int tiles_in_overlay = static_cast<int>(overlay_mb * 1000000LL / 2 / tile_size);
  (void)base::RaiseOpenFileLimit();

  std::string templ = (fs::temp_directory_path() / "orlenta-bench-compaction-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;
  tiles::StoreKey key;
  key.Key = "bench-data-key-0123456789abcdef0";
  int status = 0;
  try {
    const auto made = Clock::now();
    std::shared_ptr<tiles::Service> service = tiles::NewService();
    {
      auto base = tiles::Store::OpenStore(dir / "maps.dat", key);
      if (!base) throw std::runtime_error(base.error().text());
      std::mt19937_64 rng(7);
      Check((*base)->Append({{"base/0/0/0.webp", WebPLike(rng, 1000)}}));
    }
    Check(service->LoadBase(dir / "maps.dat", key));
    Check(service->LoadOverlay(dir / "tiles.dat", key));
    const std::shared_ptr<tiles::Store> overlay = service->Overlay();
    MakeOverlay(*overlay, tiles_in_overlay, tile_size);
    std::printf(
        "prepared: overlay of %d tiles of %zu bytes, %.0f MB, %.0f MB of it unreferenced "
        "(worth compacting: %s), in %.1f s\n",
        tiles_in_overlay, tile_size, overlay->FileBytes() / 1e6, overlay->UnreferencedBytes() / 1e6,
        tiles::WorthCompacting(overlay->UnreferencedBytes(), overlay->FileBytes()) ? "yes" : "no",
        Seconds(Clock::now() - made));

    auto server = http::LocalServer::Listen("127.0.0.1:0", tiles::TileHandler(service));
    if (!server) throw std::runtime_error(server.error().text());
    bench::TileLoad load((*server)->Port(), connections, [tiles_in_overlay](std::mt19937_64& rng) {
      return OverlayKey(static_cast<int>(rng() % static_cast<unsigned>(tiles_in_overlay)));
    });
    load.Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up, phase 0
    load.Phase(1);
    const auto compact_start = Clock::now();
    auto compacted = base::RunAtBackgroundPriority([&] { return overlay->Compact(); });
    const double compact_s = Seconds(Clock::now() - compact_start);
    if (!compacted) throw std::runtime_error(compacted.error().text());
    load.Phase(2);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(compact_s, 3.0)));
    const auto [during, anchor] = bench::StopAndReport(load, "during compaction", "without");
    std::printf(
        "compaction: %.0f MB -> %.0f MB (%.0f MB reclaimed) in %.2f s; p99 ratio %.2f (goal <= "
        "2)\n",
        compacted->Before / 1e6, compacted->After / 1e6,
        (compacted->Before - compacted->After) / 1e6, compact_s,
        anchor.P99 > 0 ? during.P99 / anchor.P99 : 0.0);
    std::printf("RESULT %.3f %.3f %.3f %.3f %.3f %.3f %.2f %lld %lld\n", during.P50, during.P99,
                during.Max, anchor.P50, anchor.P99, anchor.Max, compact_s,
                static_cast<long long>(compacted->Before),
                static_cast<long long>(compacted->After));
    (void)(*server)->Shutdown();
    (void)service->Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_serve_during_compaction: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
