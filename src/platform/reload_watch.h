// What asks a running service to open its files afresh: SIGHUP where the
// system has it, and any of the watched files replaced by rename (or written
// and closed) in its folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orlenta::platform {

class ReloadWatch {
 public:
  // Called on the watch's own thread with the files to open afresh, as given.
  using OnReload = std::function<void(const std::vector<std::filesystem::path>& files)>;
  // Called there once when the folders cannot be watched (SIGHUP still works).
  using OnTrouble = std::function<void(const std::string& text)>;

  // Create it before starting other threads, a ConsoleStopWatch among them:
  // on POSIX systems SIGHUP is blocked in the creating thread, and so in
  // every thread started after it.
  ReloadWatch(std::vector<std::filesystem::path> files, OnReload on_reload, OnTrouble on_trouble);
  // Stops watching; SIGHUP is unblocked again.
  ~ReloadWatch();
  ReloadWatch(const ReloadWatch&) = delete;
  ReloadWatch& operator=(const ReloadWatch&) = delete;

  struct State;  // each system's own, in its implementation file

 private:
  State* state_;
};

}  // namespace orlenta::platform
