/*
 * Lets a socket bind its port while old connections linger in TIME_WAIT, which takes effect only
 * before bind, and recognises EADDRINUSE.
 */
#include "platform/listen_socket.h"

#include <sys/socket.h>

#include <cerrno>

namespace orlenta::platform {

SysResult<void> PrepareToListen(std::uintptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

bool AddressInUse(int code) { return code == EADDRINUSE; }

}  // namespace orlenta::platform
