#include "base/background_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace orlenta::base {

void LowerThisThreadPriority(int steps) {
  // On Linux a thread id names one thread for PRIO_PROCESS.
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, now + steps);
}

}  // namespace orlenta::base
