// The clients of the edge-cache simulation. One stream of tile requests is
// drawn from a Zipf distribution over the paths of a file (the first line
// the most popular, rank k weighted 1/k^s) with a fixed seed; one run sends
// the REQUESTS that follow the first SKIP of that stream, so runs with the
// same seed are consecutive phases of one workload. Requests go over
// CONNECTIONS keep-alive connections to 127.0.0.1:PORT. With --tilejson on
// the client first reads each map's TileJSON ("/<map>.json") as web maps do
// and asks for the addresses its template gives (with their query, such as
// a version); otherwise it asks for the paths as they are, as a fixed
// template does. With --changed PATH --expect FILE, every answer for PATH
// whose body is not the content of FILE counts as stale.
//
//   bench_edge_client --port P --paths FILE --requests N [--skip N]
//                     [--connections C] [--zipf S] [--seed N] [--tilejson on]
//                     [--changed PATH --expect FILE]
//
// Prints "RESULT requests p50_us p99_us failed new_paths new_bytes
// changed_answers stale": new paths are those this run asks for that the
// skipped part of the stream never asked for (what any cache must fetch
// once), new bytes the bodies of their first answers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  unsigned short port = 0;
  std::string paths;
  long requests = 10000;
  long skip = 0;
  int connections = 8;
  double zipf = 1.0;
  unsigned long long seed = 1;
  std::string changed;
  std::string expect;
  bool tilejson = false;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port") {
      o.port = static_cast<unsigned short>(std::atoi(value));
    } else if (flag == "--paths") {
      o.paths = value;
    } else if (flag == "--requests") {
      o.requests = std::atol(value);
    } else if (flag == "--skip") {
      o.skip = std::atol(value);
    } else if (flag == "--connections") {
      o.connections = std::atoi(value);
    } else if (flag == "--zipf") {
      o.zipf = std::atof(value);
    } else if (flag == "--seed") {
      o.seed = std::strtoull(value, nullptr, 10);
    } else if (flag == "--changed") {
      o.changed = value;
    } else if (flag == "--expect") {
      o.expect = value;
    } else if (flag == "--tilejson") {
      o.tilejson = std::string_view(value) == "on";
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.port != 0 && !o.paths.empty() && o.requests > 0 && o.skip >= 0 &&
         o.connections > 0 && o.changed.empty() == o.expect.empty();
}

std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// GET `target` on a connection of its own; the body, or empty on failure.
std::string Fetch(unsigned short port, const std::string& target) {
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "tiles.example");
  if (!ec) http::write(socket, request, ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (!ec) http::read(socket, buffer, response, ec);
  return ec || response.result_int() != 200 ? std::string() : response.body();
}

// What the TileJSON of `map` puts after "{y}.webp" in its template (the
// query, with a version, or nothing); nullopt when there is no template.
std::optional<std::string> TemplateSuffix(unsigned short port, const std::string& map) {
  const std::string doc = Fetch(port, "/" + map + ".json");
  const std::string mark = "/{z}/{x}/{y}.webp";
  const auto tiles = doc.find("\"tiles\":[\"");
  const auto at = doc.find(mark, tiles);
  if (tiles == std::string::npos || at == std::string::npos) return std::nullopt;
  const auto end = doc.find('"', at);
  return doc.substr(at + mark.size(), end - at - mark.size());
}

// The addresses the client asks for in place of each path: the path and
// the suffix its map's TileJSON gives.
bool AddTemplateSuffixes(unsigned short port, const std::vector<std::string>& paths,
                         std::vector<std::string>& targets) {
  std::map<std::string, std::string> suffixes;
  for (const std::string& path : paths) {
    const std::string map = path.substr(1, path.find('/', 1) - 1);
    auto it = suffixes.find(map);
    if (it == suffixes.end()) {
      const auto suffix = TemplateSuffix(port, map);
      if (!suffix) return false;
      it = suffixes.emplace(map, *suffix).first;
    }
    targets.push_back(path + it->second);
  }
  return true;
}

// Indexes into the path list, rank k drawn with weight 1/k^s.
std::vector<std::size_t> ZipfSequence(std::size_t ranks, long count, double s,
                                      unsigned long long seed) {
  std::vector<double> cumulative(ranks);
  double total = 0;
  for (std::size_t k = 0; k < ranks; ++k) {
    cumulative[k] = total += 1.0 / std::pow(static_cast<double>(k + 1), s);
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, total);
  std::vector<std::size_t> sequence(static_cast<std::size_t>(count));
  for (auto& index : sequence) {
    index = static_cast<std::size_t>(
        std::upper_bound(cumulative.begin(), cumulative.end(), unit(rng)) - cumulative.begin());
    index = std::min(index, ranks - 1);
  }
  return sequence;
}

// The requests of one run: the paths' indexes, and whether each is the
// first request for its path in the whole stream so far.
struct Phase {
  std::vector<std::size_t> sequence;
  std::vector<bool> first_seen;
};

Phase PhaseOf(const std::vector<std::size_t>& stream, long skip) {
  std::unordered_set<std::size_t> seen(stream.begin(), stream.begin() + skip);
  Phase phase;
  phase.sequence.assign(stream.begin() + skip, stream.end());
  for (std::size_t index : phase.sequence) phase.first_seen.push_back(seen.insert(index).second);
  return phase;
}

struct Tally {
  std::vector<long> latencies_us;
  long failed = 0;
  long new_paths = 0;
  long long new_bytes = 0;
  long changed = 0;
  long stale = 0;
};

// One keep-alive connection working through the shared sequence; a broken
// connection counts its request as failed and is opened again.
void Client(const Options& o, const std::vector<std::string>& paths,
            const std::vector<std::string>& targets, const Phase& phase,
            const std::string& expected, std::atomic<long>& next, Tally& tally) {
  asio::io_context ctx;
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), o.port);
  asio::ip::tcp::socket socket(ctx);
  boost::beast::flat_buffer buffer;
  for (long i = next++; i < static_cast<long>(phase.sequence.size()); i = next++) {
    const auto at = static_cast<std::size_t>(i);
    const std::string& path = paths[phase.sequence[at]];
    http::request<http::empty_body> request(http::verb::get, targets[phase.sequence[at]], 11);
    request.set(http::field::host, "tiles.example");
    const auto start = Clock::now();
    boost::system::error_code ec;
    if (!socket.is_open()) {
      socket.connect(server, ec);
      buffer.clear();
    }
    if (!ec) http::write(socket, request, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(8 << 20);
    if (!ec) http::read(socket, buffer, parser, ec);
    tally.latencies_us.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    if (ec) {
      ++tally.failed;
      socket.close(ec);
      continue;
    }
    const auto& response = parser.get();
    if (response.result_int() != 200) ++tally.failed;
    if (phase.first_seen[at]) {
      ++tally.new_paths;
      tally.new_bytes += static_cast<long long>(response.body().size());
    }
    if (!o.changed.empty() && path == o.changed) {
      ++tally.changed;
      if (response.body() != expected) ++tally.stale;
    }
    if (!response.keep_alive()) socket.close(ec);
  }
}

long Percentile(std::vector<long>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(
        stderr,
        "usage: bench_edge_client --port P --paths FILE --requests N [--skip N] [--connections C] "
        "[--zipf S] [--seed N] [--tilejson on] [--changed PATH --expect FILE]\n");
    return 2;
  }
  const std::vector<std::string> paths = ReadLines(o.paths);
  if (paths.empty()) {
    std::fprintf(stderr, "edge client: no paths in %s\n", o.paths.c_str());
    return 1;
  }
  std::string expected;
  if (!o.expect.empty()) {
    std::ifstream in(o.expect, std::ios::binary);
    expected.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> targets;
  if (!o.tilejson) {
    targets = paths;
  } else if (!AddTemplateSuffixes(o.port, paths, targets)) {
    std::fprintf(stderr, "edge client: no TileJSON template for the paths\n");
    return 1;
  }
  const Phase phase =
      PhaseOf(ZipfSequence(paths.size(), o.skip + o.requests, o.zipf, o.seed), o.skip);

  std::atomic<long> next{0};
  std::vector<Tally> tallies(static_cast<std::size_t>(o.connections));
  {
    std::vector<std::jthread> clients;
    for (auto& tally : tallies) {
      clients.emplace_back(
          [&, t = &tally] { Client(o, paths, targets, phase, expected, next, *t); });
    }
  }
  Tally all;
  for (auto& t : tallies) {
    all.latencies_us.insert(all.latencies_us.end(), t.latencies_us.begin(), t.latencies_us.end());
    all.failed += t.failed;
    all.new_paths += t.new_paths;
    all.new_bytes += t.new_bytes;
    all.changed += t.changed;
    all.stale += t.stale;
  }
  const long p50 = Percentile(all.latencies_us, 0.50);
  const long p99 = Percentile(all.latencies_us, 0.99);
  fmt::print("RESULT {} {} {} {} {} {} {} {}\n", all.latencies_us.size(), p50, p99, all.failed,
             all.new_paths, all.new_bytes, all.changed, all.stale);
  return 0;
}
