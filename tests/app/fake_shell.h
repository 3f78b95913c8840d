// A shell that records what the application object asks of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "shell/shell.h"

namespace orlenta::app::testing {

class FakeShell final : public shell::Shell {
 public:
  void Emit(std::string_view event, const boost::json::value& payload) override {
    std::function<void(std::string_view, const boost::json::value&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
      hook = on_emit_;
    }
    changed_.notify_all();
    if (hook) hook(event, payload);
  }

  // Runs on the emitting thread after each event is recorded, e.g. to hold
  // an operation at a chosen point.
  void OnEmit(std::function<void(std::string_view, const boost::json::value&)> hook) {
    std::lock_guard lock(mu_);
    on_emit_ = std::move(hook);
  }

  base::Result<std::string> OpenFileDialog(std::string_view title,
                                           const std::vector<shell::FileFilter>& filters) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(std::string(title));
    for (const auto& f : filters) dialogs_.push_back(f.DisplayName + "|" + f.Pattern);
    return dialog_answer_;
  }

  // What the open-file dialog answers from now on (default: cancelled).
  void SetDialogAnswer(base::Result<std::string> answer) {
    std::lock_guard lock(mu_);
    dialog_answer_ = std::move(answer);
  }
  // Each dialog's title followed by its filters as "name|pattern".
  std::vector<std::string> dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // The events of one name, in order.
  std::vector<boost::json::value> events(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<boost::json::value> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

  void OpenURL(std::string_view url) override {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
  }

  void OpenFileURL(std::string_view url) override {
    std::lock_guard lock(mu_);
    file_urls_.emplace_back(url);
  }

  std::vector<std::pair<std::string, boost::json::value>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  std::vector<std::string> file_urls() const {
    std::lock_guard lock(mu_);
    return file_urls_;
  }

  // Waits (generously) until at least `count` events have arrived.
  bool WaitForEvents(std::size_t count) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return events_.size() >= count; });
  }

  // Waits (generously) until the log entry numbered `seq` has been forwarded.
  bool WaitForLogEntry(std::uint64_t seq) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& [event, payload] : events_) {
        if (event == "log:new" && payload.at("seq").to_number<std::uint64_t>() == seq) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;  // guards events_, urls_, file_urls_, dialogs_, dialog_answer_, on_emit_
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, boost::json::value>> events_;
  std::vector<std::string> urls_;
  std::vector<std::string> file_urls_;
  std::vector<std::string> dialogs_;
  base::Result<std::string> dialog_answer_ = std::string{};
  std::function<void(std::string_view, const boost::json::value&)> on_emit_;
};

}  // namespace orlenta::app::testing
