// The endpoint's traffic figures for the page, and the page's own tiles.
#include <chrono>

#include "app/app.h"
#include "app/page_events.h"
#include "tiles/tile_handler.h"

namespace orlenta::app {

void App::sampleTraffic() {
  using namespace std::chrono;
  // Ticks on whole seconds from the start, so a slow sample does not make
  // the following ones drift.
  auto next = steady_clock::now() + seconds(1);
  while (!stopping_.WaitFor(next - steady_clock::now())) {
    next += seconds(1);
    const auto now = steady_clock::now();
    if (next <= now) next = now + seconds(1);  // the machine slept: skip, do not catch up
    const auto time_ms =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (auto payload = traffic_monitor_.Sample(time_ms, now)) emit(kTrafficSampleEvent, *payload);
  }
}

boost::json::value App::WatchTraffic() {
  return traffic_monitor_.Watch(TrafficMonitor::Clock::now());
}

base::HttpHandler App::PageTileHandler() const { return tiles::TileHandler(tiles_); }

}  // namespace orlenta::app
