// The five logging operations that subsystems write the operator's log with.
// The log bus implements it; tests use a recording logger.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orlenta::base {

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes `message` unchanged at the given level text. Text that is not a
  // format (lines copied from a child process, say) goes through here.
  virtual void Log(std::string_view level, std::string message) = 0;

  // Formatting happens here, in the caller, before any lock of the logger.
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) {
    Log("info", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Success(fmt::format_string<Args...> f, Args&&... args) {
    Log("success", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    Log("warn", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) {
    Log("error", fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace orlenta::base
