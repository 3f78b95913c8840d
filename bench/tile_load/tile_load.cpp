#include "tile_load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <boost/asio.hpp>
#include <fmt/format.h>

namespace orlenta::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// p50, p99 and the longest of sorted milliseconds.
LatencyFigures summarise(const std::vector<double>& ms) {
  if (ms.empty()) return {};
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  return {at(0.50), at(0.99), ms.back(), ms.size()};
}

}  // namespace

struct TileLoad::Client {
  Client(TileLoad& load, unsigned seed) : load(load), socket(load.ctx_), rng(seed) {}

  void Start() {
    socket.async_connect({asio::ip::address_v4::loopback(), load.port_}, [this](auto ec) {
      if (ec) return load.fail();
      Next();
    });
  }
  void Next() {
    if (load.phase_.load() == kStopped) return;
    request = fmt::format("GET /{} HTTP/1.1\r\nHost: a\r\n\r\n", load.next_key_(rng));
    started = Clock::now();
    asio::async_write(socket, asio::buffer(request), [this](auto ec, std::size_t) {
      if (ec) return load.fail();
      asio::async_read_until(
          socket, asio::dynamic_buffer(in), "\r\n\r\n", [this](auto ec, std::size_t head) {
            if (ec) return load.fail();
            const auto at = in.find("Content-Length: ");
            if (!in.starts_with("HTTP/1.1 200") || at == std::string::npos) return load.fail();
            const std::size_t total = head + std::stoul(in.substr(at + 16));
            const std::size_t missing = total > in.size() ? total - in.size() : 0;
            asio::async_read(socket, asio::dynamic_buffer(in), asio::transfer_exactly(missing),
                             [this, total](auto ec, std::size_t) {
                               if (ec) return load.fail();
                               in.erase(0, total);
                               const std::chrono::duration<double, std::milli> took =
                                   Clock::now() - started;
                               load.samples_.emplace_back(load.phase_.load(), took.count());
                               Next();
                             });
          });
    });
  }

  TileLoad& load;
  tcp::socket socket;
  std::mt19937_64 rng;
  std::string request;
  std::string in;
  Clock::time_point started;
};

TileLoad::TileLoad(std::uint16_t port, int connections, NextKey next_key)
    : port_(port), next_key_(std::move(next_key)) {
  for (int c = 0; c < connections; ++c) {
    clients_.push_back(std::make_unique<Client>(*this, static_cast<unsigned>(c)));
  }
}

TileLoad::~TileLoad() {
  if (thread_.joinable()) Stop();
}

void TileLoad::Start() {
  for (auto& c : clients_) c->Start();
  thread_ = std::thread([this] { ctx_.run(); });
}

void TileLoad::Stop() {
  phase_.store(kStopped);
  thread_.join();
}

std::vector<double> TileLoad::Latencies(int phase) const {
  std::vector<double> all;
  for (const auto& [p, ms] : samples_) {
    if (p == phase) all.push_back(ms);
  }
  std::sort(all.begin(), all.end());
  return all;
}

DuringAndAnchor StopAndReport(TileLoad& load, const char* during, const char* anchor) {
  load.Stop();
  if (load.errors() != 0) {
    throw std::runtime_error(fmt::format("{} client errors", load.errors()));
  }
  const DuringAndAnchor figures{summarise(load.Latencies(1)), summarise(load.Latencies(2))};
  for (const auto& [name, f] :
       {std::pair{during, figures.During}, std::pair{anchor, figures.Anchor}}) {
    std::printf("%-18s %8zu requests  p50 %7.2f ms  p99 %7.2f ms  longest %8.2f ms\n", name,
                f.Requests, f.P50, f.P99, f.Max);
  }
  return figures;
}

}  // namespace orlenta::bench
