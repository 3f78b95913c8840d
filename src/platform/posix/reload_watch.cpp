#include "platform/reload_watch.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <map>
#include <thread>

namespace orlenta::platform {
namespace fs = std::filesystem;

// SIGHUP is blocked in the creating thread and taken with sigtimedwait; the
// folders are watched with inotify for files renamed into them or closed
// after writing.
struct ReloadWatch::State {
  std::vector<fs::path> files;      // as given
  std::vector<fs::path> absolute;   // the same, absolute and normal
  std::map<int, fs::path> folders;  // inotify watch descriptor -> folder
  int fd = -1;
  sigset_t set{};
  sigset_t previous{};
  std::atomic<bool> done{false};
  std::thread waiter;
};

namespace {

constexpr int kTickMilliseconds = 200;

// Watches the folders of the files; the reason when that is not possible.
std::string watchFolders(ReloadWatch::State& state) {
  state.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state.fd < 0) return std::string("inotify_init1: ") + ::strerror(errno);
  for (const auto& file : state.absolute) {
    const fs::path folder = file.parent_path();
    const int wd = ::inotify_add_watch(state.fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    if (wd < 0) {
      const std::string reason = folder.string() + ": " + ::strerror(errno);
      ::close(state.fd);
      state.fd = -1;
      return reason;
    }
    state.folders[wd] = folder;
  }
  return {};
}

// The watched files that the pending events name, once each, as given.
std::vector<fs::path> changedFiles(const ReloadWatch::State& state) {
  std::vector<fs::path> changed;
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(state.fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto folder = state.folders.find(event->wd);
      if (folder == state.folders.end() || event->len == 0) continue;
      const fs::path path = folder->second / event->name;
      for (std::size_t i = 0; i < state.absolute.size(); ++i) {
        if (state.absolute[i] == path &&
            std::find(changed.begin(), changed.end(), state.files[i]) == changed.end()) {
          changed.push_back(state.files[i]);
        }
      }
    }
  }
  return changed;
}

bool waitForEvents(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0 && (p.revents & POLLIN) != 0;
}

bool takeHangup(const sigset_t& set, int milliseconds) {
  const timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
  return ::sigtimedwait(&set, nullptr, &wait) == SIGHUP;
}

}  // namespace

ReloadWatch::ReloadWatch(std::vector<fs::path> files, OnReload on_reload, OnTrouble on_trouble)
    : state_(new State) {
  state_->files = std::move(files);
  for (const auto& file : state_->files) {
    state_->absolute.push_back(fs::absolute(file).lexically_normal());
  }
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &state_->set, &state_->previous);
  // The waiter starts with every signal blocked and takes SIGHUP through
  // sigtimedwait alone: any other signal goes to the thread that waits for
  // it (a stop watch made after this one).
  // The folders are watched before this returns: a file replaced right
  // after (once the caller says it is serving) is seen.
  std::string trouble = watchFolders(*state_);
  sigset_t all, creator;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &creator);
  state_->waiter = std::thread([state = state_, on_reload = std::move(on_reload),
                                on_trouble = std::move(on_trouble), trouble = std::move(trouble)] {
    if (!trouble.empty()) on_trouble(trouble);
    while (!state->done.load()) {
      std::vector<fs::path> changed;
      if (state->fd >= 0 && waitForEvents(state->fd, kTickMilliseconds)) {
        changed = changedFiles(*state);
      }
      if (takeHangup(state->set, state->fd >= 0 ? 0 : kTickMilliseconds)) changed = state->files;
      if (!changed.empty()) on_reload(changed);
    }
  });
  pthread_sigmask(SIG_SETMASK, &creator, nullptr);
}

ReloadWatch::~ReloadWatch() {
  state_->done.store(true);
  state_->waiter.join();
  if (state_->fd >= 0) ::close(state_->fd);
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
  delete state_;
}

}  // namespace orlenta::platform
