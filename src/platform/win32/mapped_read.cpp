#include "platform/mapped_read.h"

namespace orlenta::platform {

// Windows refuses to cut or shrink a file while a view of it is mapped
// (ERROR_USER_MAPPED_FILE), so no page of a mapped store loses its backing
// under a read; what remains, a disk that fails to read a page, is an
// EXCEPTION_IN_PAGE_ERROR that mingw's compiler has no __try to catch here,
// and ends the process as any other failing read of the program's memory.
bool GuardMappedRead(void (*read)(void* context), void* context) {
  read(context);
  return true;
}

}  // namespace orlenta::platform
