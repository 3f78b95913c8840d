// serve STORE [--overlay STORE] [--listen ADDR] [--public-url URL] [--traffic]
// [--access-log]: answers tile requests from a store (and an overlay in front
// of it) on the local HTTP server, without the window or the tunnel, until
// SIGINT or SIGTERM, as a service would: SIGHUP, or a store replaced by
// rename, opens that store afresh beside the one in use and swaps it in;
// /health answers while the stores are open; --access-log writes one line
// per answer to standard output; errors go to standard error with the time.
// --public-url names where clients reach the server (an http(s) origin,
// optionally with a path prefix), the base of TileJSON's addresses; with
// --traffic it counts the replies per map as the window does and prints
// them when it stops.
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/stop_signal.h"
#include "base/url.h"
#include "http/access_log.h"
#include "http/health.h"
#include "http/local_server.h"
#include "platform/console.h"
#include "platform/reload_watch.h"
#include "store_tool.h"
#include "tiles/service.h"
#include "tiles/tile_handler.h"
#include "tiles/traffic_counter.h"

namespace orlenta::tools {
namespace {

constexpr std::string_view kUsage =
    "usage: orlenta-store serve STORE [--overlay STORE] [--listen ADDR] [--public-url URL] "
    "[--traffic] [--access-log]\n";

struct ServeArgs {
  std::string Store;
  std::string Overlay;
  std::string Listen{"localhost:8080"};
  std::string PublicURL;
  bool Traffic = false;    // count replies per map and print them on stop
  bool AccessLog = false;  // one line per answer on standard output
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
    } else if (arg == "--access-log") {
      parsed.AccessLog = true;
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

// Standard output and standard error of a running server, written from the
// server's threads and the events thread: each line goes out whole and at
// once, so a supervisor's journal gets it when it happens.
class ServeOutput {
 public:
  ServeOutput(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void Line(std::string_view line) {
    std::lock_guard lock(mu_);
    out_ << line << '\n' << std::flush;
  }
  // "<local time> orlenta-store: <text>"
  void Error(std::string_view text) {
    std::lock_guard lock(mu_);
    err_ << base::LocalTimestamp() << " orlenta-store: " << text << '\n' << std::flush;
  }

 private:
  std::mutex mu_;  // guards both streams
  std::ostream& out_;
  std::ostream& err_;
};

// Opens `path` afresh as the base or the overlay of `service`; the store in
// use stays when that fails.
void reloadStore(tiles::Service& service, const ServeArgs& args, const tiles::StoreKey& key,
                 const std::filesystem::path& path, ServeOutput& output) {
  const bool base = path == std::filesystem::path(args.Store);
  const std::string& named = base ? args.Store : args.Overlay;
  base::Status loaded = RequireStoreFile(named);
  if (loaded) loaded = base ? service.LoadBase(named, key) : service.LoadOverlay(named, key);
  if (!loaded) {
    output.Error(
        fmt::format("重新加载 {} 失败，继续使用已加载的版本：{}", named, loaded.error().text()));
    return;
  }
  const auto store = base ? service.Base() : service.Overlay();
  output.Line(fmt::format("reloaded {}: {} tiles", named, store ? store->Count() : 0));
}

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
  ServeOutput output(ctx.Out, ctx.Err);
  const auto fail = [&](const base::Error& error) {
    output.Error(error.text());
    return 1;
  };
  std::string public_url;
  if (!parsed.PublicURL.empty()) {
    auto checked = base::PublicBaseURL(parsed.PublicURL);
    if (!checked) return fail(checked.error());
    public_url = std::move(*checked);
  }
  auto settings = ctx.LoadSettings();
  if (!settings) return fail(settings.error());
  auto key = ctx.KeyOf(*settings);
  if (!key) return fail(key.error());
  auto service = std::shared_ptr<tiles::Service>(tiles::NewService());
  base::Status opened = RequireStoreFile(parsed.Store);
  if (opened) opened = service->LoadBase(parsed.Store, *key);
  if (opened && !parsed.Overlay.empty()) opened = RequireStoreFile(parsed.Overlay);
  if (opened && !parsed.Overlay.empty()) opened = service->LoadOverlay(parsed.Overlay, *key);
  if (!opened) return fail(opened.error());
  // Said from a request's thread, once per store file that fails under it.
  auto said = std::make_shared<std::mutex>();
  for (const auto& store : {service->Base(), service->Overlay()}) {
    if (!store) continue;
    store->OnUnreadable([&err = ctx.Err, said](const std::string& message) {
      std::lock_guard lock(*said);
      err << "orlenta-store: " << message << std::endl;
    });
  }

  base::StopSignal stop;
  base::Status served;
  auto counter = std::make_shared<tiles::TrafficCounter>();
  {
    std::vector<std::filesystem::path> stores = {parsed.Store};
    if (!parsed.Overlay.empty()) stores.emplace_back(parsed.Overlay);
    platform::ReloadWatch reloads(
        std::move(stores),
        [&](const std::vector<std::filesystem::path>& changed) {
          for (const auto& path : changed) reloadStore(*service, parsed, *key, path, output);
        },
        [&](const std::string& trouble) {
          output.Error("无法监视地图数据文件的目录，替换文件后请发送 SIGHUP 重新加载：" + trouble);
        });
    platform::ConsoleStopWatch stop_requests([&stop] { stop.Raise(); });
    http::ServeOptions options;
    options.OnListening = [&](std::uint16_t port) {
      output.Line("listening on " + shownAddress(parsed.Listen, port));
    };
    options.OnError = [&](const base::Error& error) { output.Error(error.text()); };
    base::AnswerObserver count;
    if (parsed.Traffic) count = tiles::CountingObserver(counter);
    if (parsed.Traffic || parsed.AccessLog) {
      options.OnAnswered = [&, count](const base::AnsweredRequest& answer) {
        if (count) count(answer);
        if (parsed.AccessLog) {
          output.Line(http::CombinedLogLine(answer, std::chrono::system_clock::now()));
        }
      };
    }
    const tiles::TileFields fields{.CacheControl = settings->TileCacheControl,
                                   .VersionedCacheControl = settings->TileVersionedCacheControl,
                                   .CorsOrigin = settings->TileCorsOrigin,
                                   .PublicURL = public_url};
    base::HttpHandler handler = http::WithHealth(
        tiles::TileHandler(service, fields, std::make_shared<tiles::MapVersions>(service)),
        [&service] { return service->Base() != nullptr; });
    options.RedirectFields = tiles::RedirectFields(fields);
    served = http::Serve(parsed.Listen, std::move(handler), stop, std::move(options));
  }
  if (parsed.Traffic) printTraffic(ctx.Out, counter->Totals());
  (void)service->Close();
  if (!served) return fail(served.error());
  return 0;
}

}  // namespace orlenta::tools
