/*
 * Runs a background thread that turns signals and file changes into callbacks for a running
 * server. The constructor blocks the signals and then starts the thread. Each pass of the loop
 * waits for inotify events, keeps the paths that are served stores, takes a pending signal, and
 * then either raises the stop signal and ends or hands the stores to reload to the callback.
 * Without a watch the loop still runs for the signals. The destructor sets a flag that the loop
 * reads between passes, then joins.
 */
#include "serve_events.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>

namespace orlenta::tools {
namespace fs = std::filesystem;
namespace {

// How often the thread looks at its `done` flag.
constexpr int kTickMilliseconds = 200;

// A watch of `folders` for files renamed into them or closed after writing,
// or the error; the descriptor is the caller's to close.
struct FolderWatch {
  int Fd = -1;
  std::map<int, fs::path> Folders;  // watch descriptor -> folder
};

base::Result<FolderWatch> watchFolders(const std::vector<fs::path>& stores) {
  FolderWatch watch;
  watch.Fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch.Fd < 0) return std::unexpected(base::Error::FromErrno("inotify_init1", errno));
  for (const auto& store : stores) {
    // The folder is watched, not the file: a watch on the file would stay with the old inode after
    // a rename puts a new one at its path.
    const fs::path folder = store.parent_path();
    const int wd = ::inotify_add_watch(watch.Fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    if (wd < 0) {
      const int err = errno;
      ::close(watch.Fd);
      return std::unexpected(base::Error::FromErrno("inotify_add_watch " + folder.string(), err));
    }
    // Two stores in one folder share an entry, since inotify returns the same descriptor for a
    // folder added again.
    watch.Folders[wd] = folder;
  }
  return watch;
}

// The paths that the pending events of `watch` name, once each.
std::vector<fs::path> changedPaths(const FolderWatch& watch) {
  std::vector<fs::path> changed;
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(watch.Fd, buffer.data(), buffer.size());
    // The descriptor is non-blocking, so an empty queue makes read fail and ends the loop.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto folder = watch.Folders.find(event->wd);
      if (folder == watch.Folders.end() || event->len == 0) continue;
      fs::path path = folder->second / event->name;
      if (std::find(changed.begin(), changed.end(), path) == changed.end()) {
        changed.push_back(std::move(path));
      }
    }
  }
  return changed;
}

// Waits up to `milliseconds` for the watch to have events.
bool waitForEvents(const FolderWatch& watch, int milliseconds) {
  pollfd p{watch.Fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0 && (p.revents & POLLIN) != 0;
}

// One of `set` that is pending, after waiting up to `milliseconds`; 0 for none.
int takeSignal(const sigset_t& set, int milliseconds) {
  // 200 ms becomes 0 s and 200,000,000 ns; 0 ms only polls.
  const timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
  const int signal = ::sigtimedwait(&set, nullptr, &wait);
  return signal > 0 ? signal : 0;
}

}  // namespace

ServeEvents::ServeEvents(std::vector<fs::path> stores, Reload reload, Trouble trouble,
                         base::StopSignal& stop)
    : stores_([&] {
        // Events are matched by comparing paths, so `../b` given in /srv/a must become `/srv/b`
        // here.
        for (auto& store : stores) store = fs::absolute(store).lexically_normal();
        return std::move(stores);
      }()),
      reload_(std::move(reload)),
      trouble_(std::move(trouble)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  // This comes before the thread starts, because a thread inherits its creator's mask and
  // sigtimedwait needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  thread_ = std::thread([this, &stop] { run(stop); });
}

ServeEvents::~ServeEvents() {
  done_.store(true);
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void ServeEvents::run(base::StopSignal& stop) {
  auto watch = watchFolders(stores_);
  if (!watch) trouble_(watch.error());
  while (!done_.load()) {
    std::vector<fs::path> changed;
    if (watch && waitForEvents(*watch, kTickMilliseconds)) {
      for (const auto& path : changedPaths(*watch)) {
        if (std::find(stores_.begin(), stores_.end(), path) != stores_.end()) {
          changed.push_back(path);
        }
      }
    }
    // With a watch, the poll above has already waited out the tick, so this only looks.
    const int signal = takeSignal(set_, watch ? 0 : kTickMilliseconds);
    if (signal == SIGINT || signal == SIGTERM) {
      stop.Raise();
      break;
    }
    // Replaces the list instead of adding to it, so a store that also changed in this pass is
    // reloaded once.
    if (signal == SIGHUP) changed = stores_;
    if (!changed.empty()) reload_(changed);
  }
  if (watch) ::close(watch->Fd);
}

}  // namespace orlenta::tools
