/*
 * Builds errors from system failures. Codes of the system and generic categories are errno values
 * on Linux, so they share FromErrno and its NotFound mapping; other categories keep their message
 * and the Generic kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace orlenta::base {

Error Error::FromErrno(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

Error Error::FromErrorCode(std::string_view what, std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return FromErrno(what, ec.value());
  }
  return Error(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace orlenta::base
