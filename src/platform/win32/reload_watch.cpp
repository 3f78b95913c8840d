#include "platform/reload_watch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace orlenta::platform {
namespace fs = std::filesystem;

// Windows has no SIGHUP. A file replaced by rename gets the write time of
// the new file: each file's write time and size are looked at once a second.
struct ReloadWatch::State {
  std::vector<fs::path> files;
  std::atomic<bool> done{false};
  std::thread waiter;
};

namespace {

struct Seen {
  fs::file_time_type Written;
  std::uintmax_t Size = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::optional<Seen> look(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return Seen{written, size};
}

}  // namespace

ReloadWatch::ReloadWatch(std::vector<fs::path> files, OnReload on_reload, OnTrouble)
    : state_(new State) {
  state_->files = std::move(files);
  // The files are looked at before this returns: one replaced right after
  // (once the caller says it is serving) is seen.
  std::vector<std::optional<Seen>> first;
  for (const auto& file : state_->files) first.push_back(look(file));
  state_->waiter = std::thread(
      [state = state_, on_reload = std::move(on_reload), seen = std::move(first)]() mutable {
        int ticks = 0;
        while (!state->done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (++ticks % 5 != 0) continue;
          std::vector<fs::path> changed;
          for (std::size_t i = 0; i < state->files.size(); ++i) {
            auto now = look(state->files[i]);
            if (now && now != seen[i]) changed.push_back(state->files[i]);
            seen[i] = now;
          }
          if (!changed.empty()) on_reload(changed);
        }
      });
}

ReloadWatch::~ReloadWatch() {
  state_->done.store(true);
  state_->waiter.join();
  delete state_;
}

}  // namespace orlenta::platform
