// serve STORE [--overlay STORE] [--listen ADDR] [--public-url URL] [--traffic]:
// answers tile requests from a store (and an overlay in front of it) on the
// local HTTP server, without the window or the tunnel, until SIGINT or
// SIGTERM. --public-url names where clients reach the server (an http(s)
// origin, optionally with a path prefix), the base of TileJSON's addresses;
// with --traffic it counts the replies per map as the window does and
// prints them when it stops.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/stop_signal.h"
#include "base/url.h"
#include "http/local_server.h"
#include "store_tool.h"
#include "tiles/service.h"
#include "tiles/tile_handler.h"
#include "tiles/traffic_counter.h"

namespace orlenta::tools {
namespace {

constexpr std::string_view kUsage =
    "usage: orlenta-store serve STORE [--overlay STORE] [--listen ADDR] [--public-url URL] "
    "[--traffic]\n";

struct ServeArgs {
  std::string Store;
  std::string Overlay;
  std::string Listen{"localhost:8080"};
  std::string PublicURL;
  bool Traffic = false;  // count replies per map and print them on stop
};

bool parseServeArgs(std::span<const std::string> args, ServeArgs& parsed) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string_view flag, std::string& into) {
      if (arg == flag) {
        if (i + 1 >= args.size()) return false;
        into = args[++i];
        return true;
      }
      into = arg.substr(flag.size() + 1);
      return true;
    };
    if (arg == "--overlay" || arg.starts_with("--overlay=")) {
      if (!value("--overlay", parsed.Overlay)) return false;
    } else if (arg == "--listen" || arg.starts_with("--listen=")) {
      if (!value("--listen", parsed.Listen)) return false;
    } else if (arg == "--public-url" || arg.starts_with("--public-url=")) {
      if (!value("--public-url", parsed.PublicURL)) return false;
    } else if (arg == "--traffic") {
      parsed.Traffic = true;
    } else if (arg.starts_with("--") || !parsed.Store.empty()) {
      return false;
    } else {
      parsed.Store = arg;
    }
  }
  return !parsed.Store.empty();
}

// "host:port" with the port actually bound.
std::string shownAddress(std::string_view listen, std::uint16_t port) {
  const auto colon = listen.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view{} : listen.substr(0, colon));
  return host + ":" + std::to_string(port);
}

// Blocks SIGINT and SIGTERM in this thread (and so in every thread started
// after it) and raises `stop` when one arrives, until `done` is set.
class SignalWatch {
 public:
  explicit SignalWatch(base::StopSignal& stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    thread_ = std::thread([this, &stop] {
      const timespec tick{0, 200'000'000};
      while (!done_.load()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) {
          stop.Raise();
          return;
        }
      }
    });
  }
  ~SignalWatch() {
    done_.store(true);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void printTraffic(std::ostream& out, const tiles::TrafficTotals& totals) {
  for (const auto& [map, counts] : totals.Maps) {
    out << fmt::format("traffic {} requests={} 200={} 304={} 404={} other={} bytes={}\n",
                       map.empty() ? "-" : map, counts.Requests(), counts.Ok, counts.NotModified,
                       counts.NotFound, counts.Other, counts.Bytes);
  }
}

}  // namespace

int CmdServe(ToolContext& ctx, std::span<const std::string> args) {
  ServeArgs parsed;
  if (!parseServeArgs(args, parsed)) {
    ctx.Err << kUsage;
    return 2;
  }
  std::string public_url;
  if (!parsed.PublicURL.empty()) {
    auto checked = base::PublicBaseURL(parsed.PublicURL);
    if (!checked) return ctx.Report(checked.error());
    public_url = std::move(*checked);
  }
  auto settings = ctx.LoadSettings();
  if (!settings) return ctx.Report(settings.error());
  auto key = ctx.KeyOf(*settings);
  if (!key) return ctx.Report(key.error());
  auto service = std::shared_ptr<tiles::Service>(tiles::NewService());
  base::Status opened = RequireStoreFile(parsed.Store);
  if (opened) opened = service->LoadBase(parsed.Store, *key);
  if (opened && !parsed.Overlay.empty()) opened = RequireStoreFile(parsed.Overlay);
  if (opened && !parsed.Overlay.empty()) opened = service->LoadOverlay(parsed.Overlay, *key);
  if (!opened) return ctx.Report(opened.error());

  base::StopSignal stop;
  base::Status served;
  auto counter = std::make_shared<tiles::TrafficCounter>();
  {
    SignalWatch signals(stop);
    http::ServeOptions options;
    options.OnListening = [&](std::uint16_t port) {
      ctx.Out << "listening on " << shownAddress(parsed.Listen, port) << std::endl;
    };
    const tiles::TileFields fields{.CacheControl = settings->TileCacheControl,
                                   .VersionedCacheControl = settings->TileVersionedCacheControl,
                                   .CorsOrigin = settings->TileCorsOrigin,
                                   .PublicURL = public_url};
    base::HttpHandler handler =
        tiles::TileHandler(service, fields, std::make_shared<tiles::MapVersions>(service));
    if (parsed.Traffic) options.OnAnswered = tiles::CountingObserver(counter);
    served = http::Serve(parsed.Listen, std::move(handler), stop, std::move(options));
  }
  if (parsed.Traffic) printTraffic(ctx.Out, counter->Totals());
  (void)service->Close();
  if (!served) return ctx.Report(served.error());
  return 0;
}

}  // namespace orlenta::tools
