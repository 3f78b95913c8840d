#include "platform/mapped_read.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace orlenta::platform {
namespace {

// The reading thread's way back out of a fault, while it reads mapped
// bytes. The handler is the process's (signals are), installed once; these
// two are what it needs to tell a guarded read's fault from any other.
thread_local sigjmp_buf* guarded_read = nullptr;
struct sigaction previous_handler {};

void onBusError(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* back = guarded_read) {
    guarded_read = nullptr;
    siglongjmp(*back, 1);
  }
  // Not a guarded read: whoever handled it before handles it now, or the
  // default ends the process, as the fault repeats on return.
  (void)info;
  (void)context;
  sigaction(signal, &previous_handler, nullptr);
}

void installHandler() {
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  // SA_NODEFER: the jump leaves the handler without restoring the signal
  // mask, so the signal must not be blocked while it runs.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous_handler);
}

}  // namespace

bool GuardMappedRead(void (*read)(void* context), void* context) {
  static std::once_flag installed;
  std::call_once(installed, installHandler);
  sigjmp_buf back;
  // No mask saved: saving it would cost a system call on every read.
  if (sigsetjmp(back, 0) != 0) return false;
  guarded_read = &back;
  read(context);
  guarded_read = nullptr;
  return true;
}

}  // namespace orlenta::platform
