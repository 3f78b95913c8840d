// The tile endpoint while the overlay is rewritten: CONNECTIONS keep-alive
// clients ask the real server for random base tiles while a package of
// TILES tiles is imported into an overlay that already holds OVERLAY_MB;
// then the same load runs for as long again without an import, as the
// anchor. Prints p50, p99 and the longest request of both.
//
// Before that, the memory an idle server gains from IDLE keep-alive
// connections that have each fetched a 4 MiB tile (fetched in waves, so the
// replies overlap as they would under load), in MiB above the idle server.
//
//   bench_serve_during_import [TILES] [OVERLAY_MB] [CONNECTIONS] [IDLE]
//                             (default 25000 500 64 1000)
// Last line: "RESULT p50 p99 max p50_anchor p99_anchor max_anchor import_s idle_mib"
// (milliseconds, seconds, MiB).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "base/open_file_limit.h"
#include "package.h"
#include "tile_load.h"
#include "tiles/service.h"
#include "tiles/store.h"
#include "tiles/tile_handler.h"
#include "http/local_server.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace orlenta;

namespace {

constexpr int kBaseTiles = 2000;
constexpr std::string_view kLargeKey = "big/0/0/0.webp";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

tiles::Bytes Tile(std::mt19937_64& rng, std::size_t size) {
  tiles::Bytes tile(size);
  for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
  std::copy_n("RIFF\0\0\0\0WEBP", 12, tile.begin());
  return tile;
}

std::string BaseKey(int i) { return fmt::format("base/{}/{}/{}.webp", 14 + i % 3, i / 64, i % 64); }

// The base map (small tiles and one of 4 MiB) and an overlay of about
// `overlay_mb` MB, written in batches of 256 MB.
void MakeStores(const fs::path& dir, const tiles::StoreKey& key, int overlay_mb) {
  std::mt19937_64 rng(7);
  auto base = tiles::Store::OpenStore(dir / "maps.dat", key);
  if (!base) throw std::runtime_error(base.error().text());
  std::map<std::string, tiles::Bytes> batch;
  for (int i = 0; i < kBaseTiles; ++i) batch[BaseKey(i)] = Tile(rng, 5000 + rng() % 30000);
  batch[std::string(kLargeKey)] = Tile(rng, tiles::kMaxTileSize);
  if (auto s = (*base)->Append(batch); !s) throw std::runtime_error(s.error().text());

  auto overlay = tiles::Store::OpenStore(dir / "tiles.dat", key);
  if (!overlay) throw std::runtime_error(overlay.error().text());
  constexpr std::size_t kFill = 256 << 10;
  const int fills = overlay_mb * 1000000 / static_cast<int>(kFill);
  const tiles::Bytes fill = Tile(rng, kFill);
  for (int i = 0; i < fills;) {
    batch.clear();
    for (int n = 0; n < 1024 && i < fills; ++n, ++i)
      batch[fmt::format("fill/0/{}/0.webp", i)] = fill;
    if (auto s = (*overlay)->Append(batch); !s) throw std::runtime_error(s.error().text());
  }
}

// One request on a fresh blocking connection, its reply read whole; the
// connection is handed back open.
tcp::socket FetchLarge(asio::io_context& ctx, std::uint16_t port) {
  tcp::socket socket(ctx);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(fmt::format("GET /{} HTTP/1.1\r\nHost: a\r\n\r\n", kLargeKey)));
  return socket;
}

void ReadReply(tcp::socket& socket, std::string& in) {
  in.clear();
  const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n");
  const auto at = in.find("Content-Length: ");
  if (!in.starts_with("HTTP/1.1 200") || at == std::string::npos)
    throw std::runtime_error("bad reply");
  const std::size_t length = std::stoul(in.substr(at + 16));
  if (in.size() < head + length) {
    asio::read(socket, asio::dynamic_buffer(in), asio::transfer_exactly(head + length - in.size()));
  }
}

// MiB the server holds above its idle self for `count` idle connections
// that each fetched the 4 MiB tile.
double IdleConnectionsMib(std::uint16_t port, int count) {
  asio::io_context ctx;
  std::vector<tcp::socket> idle;
  std::string in;
  const long before = ResidentKib();
  constexpr int kWave = 50;
  for (int first = 0; first < count; first += kWave) {
    const std::size_t wave_start = idle.size();
    for (int i = first; i < std::min(count, first + kWave); ++i)
      idle.push_back(FetchLarge(ctx, port));
    for (std::size_t i = wave_start; i < idle.size(); ++i) ReadReply(idle[i], in);
  }
  in = std::string();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return (ResidentKib() - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int tiles_in_package = argc > 1 ? std::atoi(argv[1]) : 25000;
  const int overlay_mb = argc > 2 ? std::atoi(argv[2]) : 500;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 64;
  const int idle_connections = argc > 4 ? std::atoi(argv[4]) : 1000;
  (void)base::RaiseOpenFileLimit();

  std::string templ = (fs::temp_directory_path() / "orlenta-bench-serve-import-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;
  tiles::StoreKey key;
  key.Key = "bench-data-key-0123456789abcdef0";
  int status = 0;
  try {
    const auto made = Clock::now();
    MakeStores(dir, key, overlay_mb);
    bench::MakePackage(dir / "package.zip", tiles_in_package);
    std::printf(
        "prepared: base %d tiles + one of 4 MiB, overlay %.0f MB, package %d tiles, in %.1f s\n",
        kBaseTiles, fs::file_size(dir / "tiles.dat") / 1e6, tiles_in_package,
        Seconds(Clock::now() - made));

    std::shared_ptr<tiles::Service> service = tiles::NewService();
    if (auto s = service->LoadBase(dir / "maps.dat", key); !s)
      throw std::runtime_error(s.error().text());
    if (auto s = service->LoadOverlay(dir / "tiles.dat", key); !s)
      throw std::runtime_error(s.error().text());
    auto server = http::LocalServer::Listen("127.0.0.1:0", tiles::TileHandler(service));
    if (!server) throw std::runtime_error(server.error().text());
    const std::uint16_t port = (*server)->Port();

    const double idle_mib = IdleConnectionsMib(port, idle_connections);
    std::printf(
        "idle: %d keep-alive connections after a 4 MiB reply each hold %.1f MiB above the idle "
        "server\n",
        idle_connections, idle_mib);

    bench::TileLoad load(port, connections, [](std::mt19937_64& rng) {
      return BaseKey(static_cast<int>(rng() % kBaseTiles));
    });
    load.Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up, phase 0
    load.Phase(1);
    const auto import_start = Clock::now();
    auto imported = service->Overlay()->Import(dir / "package.zip");
    const double import_s = Seconds(Clock::now() - import_start);
    if (!imported) throw std::runtime_error(imported.error().text());
    load.Phase(2);
    std::this_thread::sleep_for(std::chrono::duration<double>(import_s));
    const auto [during, anchor] =
        bench::StopAndReport(load, "during the import", "without an import");
    std::printf(
        "import: %d tiles (%d imported) into the %d MB overlay in %.1f s; p99 ratio %.2f (goal <= "
        "2), "
        "longest %.1f ms (goal <= 100)\n",
        tiles_in_package, static_cast<int>(imported->Imported), overlay_mb, import_s,
        anchor.P99 > 0 ? during.P99 / anchor.P99 : 0.0, during.Max);
    std::printf("RESULT %.3f %.3f %.3f %.3f %.3f %.3f %.2f %.1f\n", during.P50, during.P99,
                during.Max, anchor.P50, anchor.P99, anchor.Max, import_s, idle_mib);
    (void)(*server)->Shutdown();
    (void)service->Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_serve_during_import: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
