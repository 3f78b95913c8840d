// Update-check throughput: one map of 20,000 tiles checked against a tile
// server on 127.0.0.1, first by size (no stored tags) and then conditionally
// (every tile answered with 304). The anchor is the same number of bare HEAD
// requests sent by 16 threads through the same HTTP client settings, i.e.
// what the transport alone allows; the ratio shows what the check adds.
#include <stdlib.h>

#include <array>
#include <atomic>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "remote/remote.h"
#include "support/remote_test_server.h"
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

// requests/s of wrk sending conditional HEAD requests for random tiles over
// 16 keep-alive connections (the server's ceiling without any client
// library), or 0 when wrk is not given.
double wrkHeadRate(const char* lua, const std::string& base, const fs::path& paths) {
  if (lua == nullptr) return 0;
  const std::string command =
      fmt::format("PATHS='{}' METHOD=HEAD wrk -t2 -c{} -d5s -s '{}' '{}' 2>&1", paths.string(),
                  tiles::kRemoteWorkers, lua, base);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return 0;
  std::array<char, 512> line{};
  double rate = 0;
  std::string text;
  while (std::fgets(line.data(), line.size(), out) != nullptr) {
    text += line.data();
    long long requests = 0, bytes = 0, micros = 0, p50 = 0, p99 = 0, status = 0, errors = 0;
    if (std::sscanf(line.data(), "RESULT %lld %lld %lld %lld %lld %lld %lld", &requests, &bytes,
                    &micros, &p50, &p99, &status, &errors) == 7 &&
        micros > 0) {
      rate = static_cast<double>(requests) * 1e6 / static_cast<double>(micros);
      if (status + errors > 0) std::fprintf(stderr, "wrk: %lld failed answers\n", status + errors);
    }
  }
  ::pclose(out);
  if (rate == 0) std::fprintf(stderr, "wrk gave no result:\n%s", text.c_str());
  return rate;
}

int main(int argc, char** argv) {
  const int tiles = argc > 1 ? std::atoi(argv[1]) : 20000;
  // The random-path script of the tile endpoint bench, for the wrk anchor.
  const char* wrk_lua = argc > 2 ? argv[2] : nullptr;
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
  const fs::path pathsFile = dir / "paths.txt";
  {
    std::ofstream paths(pathsFile);
    // Conditional, answered 304: wrk cannot take a HEAD answer that
    // announces a body.
    for (int i = 0; i < tiles; ++i) paths << "/tiles/" << keyOf(i) << " \"" << i << "\"\n";
  }
  const double wrkRate = wrkHeadRate(wrk_lua, server.base(), pathsFile);

  // Anchor: bare HEAD requests, 16 at a time, through the same client settings.
  base::HttpClient client(tiles::RemoteClientOptions());
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < tiles::kRemoteWorkers; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < tiles; i = next++) {
          auto r = client.Head(address + keyOf(i));
          if (!r || r->Status != 200) {
            if (failures++ == 0) {
              std::fprintf(
                  stderr, "anchor failure: %s\n",
                  r ? fmt::format("status {}", r->Status).c_str() : r.error().text().c_str());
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
  std::printf("  anchor: bare HEAD requests   %8.0f tiles/s  (%.2f s, %d failed)\n", tiles / anchor,
              anchor, failures.load());
  std::printf(
      "  first check (sizes, saves)   %8.0f tiles/s  (%.2f s)  ratio %.2f  unchanged %lld\n",
      tiles / firstTime, firstTime, anchor / firstTime,
      static_cast<long long>(firstRun.Value.Unchanged));
  std::printf(
      "  later check (304 answers)    %8.0f tiles/s  (%.2f s)  ratio %.2f  unchanged %lld\n",
      tiles / secondTime, secondTime, anchor / secondTime,
      static_cast<long long>(secondRun.Value.Unchanged));
  if (wrkRate > 0) {
    std::printf(
        "  wrk HEAD, 16 connections     %8.0f req/s    first check / wrk %.2f, later check / wrk "
        "%.2f (goal >= 0.95)\n",
        wrkRate, tiles / firstTime / wrkRate, tiles / secondTime / wrkRate);
  }
  std::printf("RESULT %.0f %.0f %.0f %.0f\n", tiles / anchor, tiles / firstTime, tiles / secondTime,
              wrkRate);
  for (const auto* run : {&firstRun, &secondRun}) {
    if (run->Value.Unchanged != tiles) {
      std::printf("  (updatable %lld, not found %lld, failed %lld%s%s)\n",
                  static_cast<long long>(run->Value.Updatable),
                  static_cast<long long>(run->Value.NotFound),
                  static_cast<long long>(run->Value.Failed), run->Ok() ? "" : "; ",
                  run->Ok() ? "" : run->Err->text().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return firstRun.Ok() && secondRun.Ok() ? 0 : 1;
}
