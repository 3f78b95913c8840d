// Update-check throughput: one map of 20,000 tiles checked against a tile
// server on 127.0.0.1, first by size (no stored tags) and then conditionally
// (every tile answered with 304). The anchor is the same number of bare HEAD
// requests sent by 16 threads through the same HTTP client settings, i.e.
// what the transport alone allows; the ratio shows what the check adds.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "remote_test_server.h"
#include "tiles/remote.h"
#include "tiles/store.h"

namespace fs = std::filesystem;
using namespace orlenta;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string keyOf(int i) { return fmt::format("m/{}/{}/{}.webp", 12, i / 200, i % 200); }

}  // namespace

int main(int argc, char** argv) {
  const int tiles = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string templ = (fs::temp_directory_path() / "remote-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;

  tiles::StoreKey key;
  key.Key = "0123456789abcdef0123456789abcdef";
  auto base = tiles::Store::OpenStore(dir / "maps.dat", key);
  if (!base) return 1;
  tiles::fixtures::RemoteTestServer server;
  std::map<std::string, tiles::Bytes> content;
  const std::string body = tiles::fixtures::webpBody(256);
  for (int i = 0; i < tiles; ++i) {
    content[keyOf(i)] = tiles::Bytes(body.begin(), body.end());
    server.put("/tiles/" + keyOf(i), {.body = body, .etag = fmt::format("\"{}\"", i)});
  }
  if (auto s = (*base)->Append(content); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  const std::string address = server.base() + "/tiles/";

  // Anchor: bare HEAD requests, 16 at a time, through the same client settings.
  base::HttpClient client(tiles::remoteClientOptions());
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < tiles::kRemoteWorkers; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < tiles; i = next++) {
          auto r = client.Head(address + keyOf(i));
          if (!r || r->status != 200) {
            if (failures++ == 0) {
              std::fprintf(stderr, "anchor failure: %s\n",
                           r ? fmt::format("status {}", r->status).c_str() : r.error().text().c_str());
            }
          }
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  const double anchor = seconds(start);

  const fs::path statePath = dir / "remote-state.json";
  auto first = tiles::NewRemoteUpdater(*base, nullptr, statePath);
  start = Clock::now();
  auto firstRun = (*first)->Check(address, "m", false);
  const double firstTime = seconds(start);

  auto second = tiles::NewRemoteUpdater(*base, nullptr, statePath);
  start = Clock::now();
  auto secondRun = (*second)->Check(address, "m", false);
  const double secondTime = seconds(start);

  std::printf("remote check, %d tiles, 16 workers, 127.0.0.1\n", tiles);
  std::printf("  anchor: bare HEAD requests   %8.0f tiles/s  (%.2f s, %d failed)\n", tiles / anchor, anchor,
              failures.load());
  std::printf("  first check (sizes, saves)   %8.0f tiles/s  (%.2f s)  ratio %.2f  unchanged %lld\n",
              tiles / firstTime, firstTime, anchor / firstTime, static_cast<long long>(firstRun.value.Unchanged));
  std::printf("  later check (304 answers)    %8.0f tiles/s  (%.2f s)  ratio %.2f  unchanged %lld\n",
              tiles / secondTime, secondTime, anchor / secondTime,
              static_cast<long long>(secondRun.value.Unchanged));
  for (const auto* run : {&firstRun, &secondRun}) {
    if (run->value.Unchanged != tiles) {
      std::printf("  (updatable %lld, not found %lld, failed %lld%s%s)\n",
                  static_cast<long long>(run->value.Updatable), static_cast<long long>(run->value.NotFound),
                  static_cast<long long>(run->value.Failed), run->ok() ? "" : "; ",
                  run->ok() ? "" : run->error->text().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return firstRun.ok() && secondRun.ok() ? 0 : 1;
}
