#include "platform/listen_socket.h"

#include <winsock2.h>

#include "platform/win32/system_error.h"

namespace orlenta::platform {

SysResult<void> PrepareToListen(std::uintptr_t socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return std::unexpected(ErrnoOf(static_cast<DWORD>(::WSAGetLastError())));
  }
  return {};
}

// A port in a range the system keeps for itself is refused with the same
// code; there too the port cannot be had.
bool AddressInUse(int code) { return code == WSAEADDRINUSE || code == WSAEACCES; }

}  // namespace orlenta::platform
