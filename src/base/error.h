// Errors as values. An Error carries its text, optionally the error it wraps
// (kept reachable, so callers can ask what lies underneath) and optionally an
// identity for the few failures that callers must recognise.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace orlenta::base {

// Failures that a caller tells apart by identity rather than by text.
enum class ErrorKind {
  Generic,
  NotFound,       // a file or resource that does not exist
  EntryTooLarge,  // a zip entry larger than the import allows
  Cancelled,      // an operation abandoned on request
  BadFormat,      // a file that is readable but not of the expected format
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
      : text_(std::move(text)), kind_(kind) {}

  // "<head>：<cause text>", the cause kept. This is the "…：%w" of our messages.
  static Error Wrap(std::string head, Error cause) {
    Error e(std::move(head) + "：" + cause.text_, ErrorKind::Generic);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // A failed system call: "<what>: <strerror>", NotFound for ENOENT.
  static Error FromErrno(std::string_view what, int err);
  static Error FromErrorCode(std::string_view what, std::error_code ec);

  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // True when this error or any error it wraps has the given identity.
  bool Is(ErrorKind kind) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

  Error WithKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected(Error(std::move(text), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "<formatted head>：<cause>", cause kept.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

inline Status Ok() { return {}; }

// Passes a failed result's error on unchanged, moving it out of `failed`:
//   if (!file) return Propagate(file);
template <class T>
std::unexpected<Error> Propagate(Result<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}
template <class T>
std::unexpected<Error> Propagate(const Result<T>& failed) {
  return std::unexpected(failed.error());
}

// Fails with "<formatted head>：<cause>", the cause kept; the cause is an
// error or the error of a failed result (moved out of it):
//   if (!s) return WrapError(s, "写入地图数据失败");
template <class... Args>
std::unexpected<Error> WrapError(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Wrapf(std::move(cause), f, std::forward<Args>(args)...));
}
template <class T, class... Args>
std::unexpected<Error> WrapError(Result<T>& failed, fmt::format_string<Args...> f, Args&&... args) {
  return WrapError(std::move(failed.error()), f, std::forward<Args>(args)...);
}
template <class T, class... Args>
std::unexpected<Error> WrapError(const Result<T>& failed, fmt::format_string<Args...> f,
                                 Args&&... args) {
  return WrapError(failed.error(), f, std::forward<Args>(args)...);
}

}  // namespace orlenta::base

template <>
struct fmt::formatter<orlenta::base::Error> : fmt::formatter<std::string_view> {
  auto format(const orlenta::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
