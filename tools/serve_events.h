// What a running `orlenta-store serve` answers besides requests, on a thread
// of its own: SIGINT or SIGTERM ends it; SIGHUP reloads every store it
// serves; a store replaced by rename (or written and closed in place) in its
// folder reloads that store. The operating system's calls live in a few small
// functions of the implementation.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "base/error.h"
#include "base/stop_signal.h"

namespace orlenta::tools {

class ServeEvents {
 public:
  // Called on the events thread with the stores to open afresh.
  using Reload = std::function<void(const std::vector<std::filesystem::path>& stores)>;
  // Called on the events thread when the folders cannot be watched; SIGHUP
  // still reloads then.
  using Trouble = std::function<void(const base::Error& error)>;

  // Blocks the three signals in the calling thread, and so in every thread
  // it starts later, and starts watching the folders of `stores`.
  ServeEvents(std::vector<std::filesystem::path> stores, Reload reload, Trouble trouble,
              base::StopSignal& stop);
  // Stops watching and restores the calling thread's signal mask.
  ~ServeEvents();
  ServeEvents(const ServeEvents&) = delete;
  ServeEvents& operator=(const ServeEvents&) = delete;

 private:
  void run(base::StopSignal& stop);

  const std::vector<std::filesystem::path> stores_;  // absolute and normal
  const Reload reload_;
  const Trouble trouble_;
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace orlenta::tools
