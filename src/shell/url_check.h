// The shell's own check of addresses it hands to the default browser.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orlenta::shell {

// Accepts only http and https addresses that name a host and hold neither
// control characters nor shell meta characters (| & ; ( ) < > ` $ \ " '
// and blanks). Everything else - file:, ftp:, javascript:, relative or
// hostless addresses - is refused with a message saying why.
base::Status CheckExternalURL(std::string_view url);

}  // namespace orlenta::shell
