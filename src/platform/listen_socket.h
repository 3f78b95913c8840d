// What a listening TCP socket needs from the system: the options that make
// its port its own, and the meaning of a bind that failed.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace orlenta::platform {

// Sets, before its bind, the options of a listening socket (its native
// handle) under which it alone takes the connections to its port. POSIX:
// SO_REUSEADDR, which there lets a restarted server bind while the old one's
// connections linger in TIME_WAIT, and lets no second listener share the
// port. Windows: SO_EXCLUSIVEADDRUSE and no SO_REUSEADDR, which there would
// let another program bind the same port and take its connections. Fails
// with an error number in errno's terms.
SysResult<void> PrepareToListen(std::uintptr_t socket);

// Whether a bind that failed with the system's own error `code` (as the
// socket calls report it, untranslated) met another socket holding the
// address. Windows refuses
// a port that another socket holds exclusively as an access denied.
bool AddressInUse(int code);

}  // namespace orlenta::platform
