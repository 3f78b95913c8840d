// A tile load for the benchmarks that measure serving beside a write:
// keep-alive clients asking a local tile server for one tile after the
// other, each latency filed under the phase in which its request completed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace orlenta::bench {

// The tile key a client asks for next (no leading "/"), from its own
// generator (seeded with the client's number).
using NextKey = std::function<std::string(std::mt19937_64&)>;

class TileLoad {
 public:
  TileLoad(std::uint16_t port, int connections, NextKey next_key);
  ~TileLoad();
  TileLoad(const TileLoad&) = delete;
  TileLoad& operator=(const TileLoad&) = delete;

  void Start();
  // Requests that complete from now on count for `phase` (0 and up).
  void Phase(int phase) { phase_.store(phase); }
  void Stop();
  // Milliseconds of the requests that completed in `phase`, sorted; after Stop.
  std::vector<double> Latencies(int phase) const;
  // Failed connections, requests and replies other than 200; after Stop.
  std::size_t errors() const { return errors_; }

 private:
  struct Client;
  static constexpr int kStopped = -1;

  void fail() { ++errors_; }

  std::uint16_t port_;
  NextKey next_key_;
  boost::asio::io_context ctx_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<int> phase_{0};
  std::vector<std::pair<int, double>> samples_;  // touched on the load thread only, until Stop
  std::size_t errors_ = 0;                       // likewise
  std::thread thread_;
};

struct LatencyFigures {
  double P50 = 0, P99 = 0, Max = 0;
  std::size_t Requests = 0;
};

// The figures of phase 1 (during a write) and phase 2 (the anchor, after it).
struct DuringAndAnchor {
  LatencyFigures During, Anchor;
};
// Stops the load, fails (std::runtime_error) on any client error, and prints
// a line of figures for each of the two phases under its name.
DuringAndAnchor StopAndReport(TileLoad& load, const char* during, const char* anchor);

}  // namespace orlenta::bench
