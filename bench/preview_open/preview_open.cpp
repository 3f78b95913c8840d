// What the 地图预览 tab costs the back end with a map of a million tiles
// over twenty zoom levels in the base store and again in the overlay: the
// calls the tab makes as it opens (the map list with counts and summaries,
// the traffic history, the overlay's outline at the zoom it opens on, the
// tiles of its first view), timed once the application has loaded, again on
// a later switch to the tab, and after the overlay changed (a new
// generation, listed anew). Then the once-a-second traffic sample the tab
// receives, after seconds of 0, 10,000 and 100,000 requests: its cost and
// size must not grow with the rate. And what counting adds to a request.
//
//   bench_preview_open --dir DIR [--tiles N] [--overlay N] [--zooms Z]
//
// Prints, last:
//   RESULT OPEN <tiles> <overlay> <zooms> <load ms> <first ms> <switch ms> <after a change ms>
//               <outline of the fullest zoom ms> <processor ms after a change>
//   RESULT COUNT <ns counting adds to a request>
//   RESULT SAMPLE <requests in the second> <us per sample> <event bytes>   (one line per rate)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "app/app.h"
#include "app/bindings.h"
#include "tiles/store.h"
#include "tiles/store_write.h"
#include "tiles/traffic_counter.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace orlenta;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMap = "big";

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

config::DeploySettings BenchSettings() {
  config::DeploySettings settings = config::DefaultDeploySettings();
  settings.DataKey = "bench-key-bench-key-bench-key-32";
  for (std::size_t i = 0; i < settings.DataIV.size(); ++i)
    settings.DataIV[i] = static_cast<std::uint8_t>(i * 7);
  // Nothing may leave the machine.
  settings.ReleaseDownloadBase = "http://127.0.0.1:9/releases";
  settings.ReleaseAPIBase = "http://127.0.0.1:9/api";
  settings.DownloadMirrors.clear();
  return settings;
}

// The tile of (longitude, latitude) at zoom z.
std::pair<std::int64_t, std::int64_t> TileOf(double lon, double lat, int z) {
  const double n = std::ldexp(1.0, z);
  const double rad = lat * std::numbers::pi / 180;
  const double y = (1 - std::asinh(std::tan(rad)) / std::numbers::pi) / 2 * n;
  return {static_cast<std::int64_t>((lon + 180) / 360 * n), static_cast<std::int64_t>(y)};
}

// `count` keys of one map over zoom levels 0 to zooms - 1: at each level the
// square of side min(2^z, side) around one city, the side the smallest that
// reaches `count` (so the last level is partly filled).
std::vector<std::string> PyramidKeys(std::int64_t count, int zooms) {
  const auto capacity = [zooms](std::int64_t side) {
    std::int64_t total = 0;
    for (int z = 0; z < zooms; ++z)
      total += std::min(std::int64_t{1} << z, side) * std::min(std::int64_t{1} << z, side);
    return total;
  };
  std::int64_t side = 1;
  while (capacity(side) < count) ++side;
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (int z = 0; z < zooms && static_cast<std::int64_t>(keys.size()) < count; ++z) {
    const std::int64_t world = std::int64_t{1} << z;
    const std::int64_t s = std::min(world, side);
    auto [cx, cy] = TileOf(116.39, 39.91, z);
    const std::int64_t x0 = std::clamp<std::int64_t>(cx - s / 2, 0, world - s);
    const std::int64_t y0 = std::clamp<std::int64_t>(cy - s / 2, 0, world - s);
    for (std::int64_t y = y0; y < y0 + s && static_cast<std::int64_t>(keys.size()) < count; ++y) {
      for (std::int64_t x = x0; x < x0 + s && static_cast<std::int64_t>(keys.size()) < count; ++x) {
        keys.push_back(fmt::format("{}/{}/{}/{}.webp", kMap, z, x, y));
      }
    }
  }
  return keys;
}

void WriteStore(const fs::path& path, const tiles::StoreKey& key,
                const std::vector<std::string>& keys) {
  auto builder = tiles::StoreBuilder::Create(path, key);
  if (!builder) throw std::runtime_error(builder.error().text());
  std::mt19937 rng(1);
  constexpr std::size_t kBatch = 50000;
  for (std::size_t start = 0; start < keys.size(); start += kBatch) {
    std::map<std::string, tiles::Bytes> batch;
    for (std::size_t i = start; i < std::min(keys.size(), start + kBatch); ++i) {
      tiles::Bytes tile(64 + rng() % 64);
      for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
      batch.emplace(keys[i], std::move(tile));
    }
    if (auto s = builder->Append(batch); !s) throw std::runtime_error(s.error().text());
  }
  if (auto s = builder->Commit(); !s) throw std::runtime_error(s.error().text());
}

// A window that is never shown: it only says when the base map has loaded.
class QuietShell final : public shell::Shell {
 public:
  void Emit(std::string_view event, const json::value&) override {
    if (event != "tiles:loaded") return;
    std::lock_guard lock(mu_);
    loaded_ = true;
    changed_.notify_all();
  }
  base::Result<std::string> OpenFileDialog(std::string_view,
                                           const std::vector<shell::FileFilter>&) override {
    return std::string{};
  }
  void OpenURL(std::string_view) override {}
  void OpenFileURL(std::string_view) override {}

  bool WaitForLoad() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [this] { return loaded_; });
  }

 private:
  std::mutex mu_;  // guards loaded_
  std::condition_variable changed_;
  bool loaded_ = false;
};

json::value Call(const app::BindingTable& table, std::string_view name, json::array args = {}) {
  auto answer = table.Call(name, args);
  if (!answer) throw std::runtime_error(fmt::format("{}: {}", name, answer.error().text()));
  // The bridge sends the answer as text.
  volatile std::size_t bytes = json::serialize(*answer).size();
  (void)bytes;
  return std::move(*answer);
}

// The back end's part of opening the tab: what PreviewTab, MapView (with
// the overlay switch on) and TrafficPanel ask for, and a first view of 4 x 3 tiles.
void OpenPreview(const app::BindingTable& table, const base::HttpHandler& page_tiles) {
  const json::value maps = Call(table, "PreviewMaps");
  const json::object* big = nullptr;
  for (const json::value& map : maps.as_array()) {
    if (map.at("name").as_string() == kMap) big = &map.as_object();
  }
  if (big == nullptr) throw std::runtime_error("the map is not listed");
  const json::array& center = big->at("center").as_array();
  const int zoom = static_cast<int>(center[2].to_number<double>());
  Call(table, "WatchTraffic");
  const json::value outline = Call(table, "OverlayTiles", {json::string(kMap), zoom});
  if (outline.at("tiles").as_array().empty()) throw std::runtime_error("no outline");
  const auto [cx, cy] = TileOf(center[0].to_number<double>(), center[1].to_number<double>(), zoom);
  base::ByteBuffer body;
  int served = 0;
  for (std::int64_t dy = -1; dy <= 1; ++dy) {
    for (std::int64_t dx = -2; dx <= 1; ++dx) {
      const std::string path = fmt::format("/{}/{}/{}/{}.webp", kMap, zoom, cx + dx, cy + dy);
      base::ServedRequest request;
      request.Method = "GET";
      request.Path = path;
      std::string fields;
      body.Clear();
      served += page_tiles(request, body, fields) ? 1 : 0;
    }
  }
  if (served == 0) throw std::runtime_error("the first view shows no tile");
}

// Processor time of this thread: what a step costs whatever else the
// (shared) machine runs meanwhile.
double ThreadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class Fn>
double TimeMs(Fn fn) {
  const auto start = Clock::now();
  fn();
  return Millis(Clock::now() - start);
}

double Median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

void MeasureOpening(const fs::path& dir, std::int64_t tiles, std::int64_t overlay, int zooms) {
  const config::DeploySettings settings = BenchSettings();
  const tiles::StoreKey key{settings.DataKey, settings.DataIV};
  const fs::path data = dir / "data";
  fs::create_directories(data);
  const auto build_start = Clock::now();
  WriteStore(data / "maps.dat", key, PyramidKeys(tiles, zooms));
  WriteStore(data / "tiles.dat", key, PyramidKeys(overlay, zooms));
  fmt::print("stores: {} base and {} overlay tiles over {} zoom levels, made in {:.1f} s\n", tiles,
             overlay, zooms, Millis(Clock::now() - build_start) / 1000);

  QuietShell shell;
  auto app =
      app::App::NewApp(settings, app::AppOptions{data, dir / "no-cloudflared", "127.0.0.1:0"});
  const auto load_start = Clock::now();
  app->startup(shell);
  if (!shell.WaitForLoad()) throw std::runtime_error("the base map did not load");
  const double load_ms = Millis(Clock::now() - load_start);
  const app::BindingTable table = app::NewBindingTable(*app);
  const base::HttpHandler page_tiles = app->PageTileHandler();

  const double first_ms = TimeMs([&] { OpenPreview(table, page_tiles); });
  std::vector<double> switches;
  for (int i = 0; i < 9; ++i) switches.push_back(TimeMs([&] { OpenPreview(table, page_tiles); }));
  // Zoomed in to the fullest level: the longest outline there is.
  std::vector<double> deepest;
  for (int i = 0; i < 5; ++i) {
    deepest.push_back(TimeMs([&] {
      Call(table, "OverlayTiles", {json::string(kMap), zooms - 1});
    }));
  }
  // An import's last step, then the tab's redraw: the new generation is
  // listed once, on the way.
  const std::string added = fmt::format("{}/0/0/0.webp", kMap);
  if (auto s = app->service().Overlay()->Append({{added, tiles::Bytes(100, 1)}}); !s) {
    throw std::runtime_error(s.error().text());
  }
  const double changed_cpu_start = ThreadCpuMs();
  const double changed_ms = TimeMs([&] {
    app->EmitTilesChanged();
    OpenPreview(table, page_tiles);
  });
  const double changed_cpu_ms = ThreadCpuMs() - changed_cpu_start;
  app->shutdown(shell);
  fmt::print(
      "opening: {:.1f} ms after load ({:.0f} ms), {:.1f} ms on a later switch (median of 9),"
      " {:.1f} ms after the overlay changed ({:.1f} ms of processor time); the outline of zoom {}:"
      " {:.1f} ms\n",
      first_ms, load_ms, Median(switches), changed_ms, changed_cpu_ms, zooms - 1, Median(deepest));
  fmt::print("RESULT OPEN {} {} {} {:.0f} {:.1f} {:.1f} {:.1f} {:.1f} {:.1f}\n", tiles, overlay,
             zooms, load_ms, first_ms, Median(switches), changed_ms, Median(deepest),
             changed_cpu_ms);
}

// The sample after a second of `requests` requests over 50 maps, with the
// page watching: its time and the size of the event it sends. As in the
// program, another thread counts and the sampler wakes from a sleep (so it
// reads cold caches); every map has been asked for before, at every rate.
void MeasureSampling() {
  std::vector<std::string> keys;
  for (int m = 0; m < 50; ++m) keys.push_back(fmt::format("map{}/10/1/1.webp", m));
  for (const std::int64_t requests : {0, 10000, 100000}) {
    auto counter = std::make_shared<tiles::TrafficCounter>();
    for (const std::string& key : keys) counter->Count(key, 200, 20000);
    app::TrafficMonitor monitor(counter);
    const auto now = app::TrafficMonitor::Clock::now();
    monitor.Watch(now);
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int second = 0; second < 15; ++second) {
      std::thread([&] {
        for (std::int64_t i = 0; i < requests; ++i) {
          counter->Count(keys[static_cast<std::size_t>(i) % keys.size()], 200, 20000);
        }
      }).join();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::optional<json::value> event;
      times.push_back(TimeMs([&] { event = monitor.Sample(second * 1000, now); }) * 1000);
      if (!event) throw std::runtime_error("no event while watched");
      bytes = json::serialize(*event).size();
    }
    fmt::print("RESULT SAMPLE {} {:.1f} {}\n", requests, Median(times), bytes);
  }
}

// What counting adds to one request of the endpoint: the counting observer
// of each answer against an observer that does nothing, in turns, on one
// thread.
void MeasureCounting() {
  const base::AnswerObserver inner = [](const base::AnsweredRequest&) {};
  const base::AnswerObserver counted =
      tiles::CountingObserver(std::make_shared<tiles::TrafficCounter>());
  const std::vector<std::string> paths = {"/big/14/13476/6206.webp", "/big/14/13477/6206.webp",
                                          "/other/3/1/1.webp"};
  const auto per_call_ns = [&](const base::AnswerObserver& observe) {
    constexpr int kCalls = 2000000;
    base::AnsweredRequest answer{"GET", {}, 200, 20000};
    // Processor time, so that time slices given to others do not count.
    const double start = ThreadCpuMs();
    for (int i = 0; i < kCalls; ++i) {
      // Mostly one map, as a view's requests are, now and then another.
      answer.Path = paths[(i & 15) == 0 ? 2 : (i & 1)];
      observe(answer);
    }
    return (ThreadCpuMs() - start) * 1e6 / kCalls;
  };
  std::vector<double> added;
  for (int round = 0; round < 7; ++round) {
    const double alone = per_call_ns(inner);
    added.push_back(per_call_ns(counted) - alone);
  }
  fmt::print("RESULT COUNT {:.1f}\n", Median(added));
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t tiles = 1000000, overlay = 1000000;
  int zooms = 20;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--tiles")
      tiles = std::stoll(argv[i + 1]);
    else if (flag == "--overlay")
      overlay = std::stoll(argv[i + 1]);
    else if (flag == "--zooms")
      zooms = std::stoi(argv[i + 1]);
    else if (flag == "--dir")
      dir = argv[i + 1];
  }
  if (dir.empty() || zooms < 1 || zooms > 31 || tiles < 1 || overlay < 1) {
    std::fprintf(stderr,
                 "usage: bench_preview_open --dir DIR [--tiles N] [--overlay N] [--zooms Z]\n");
    return 2;
  }
  try {
    MeasureCounting();
    MeasureSampling();
    MeasureOpening(dir, tiles, overlay, zooms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_preview_open: %s\n", e.what());
    return 1;
  }
  return 0;
}
