#include "platform/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <bit>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/system_error.h"

namespace orlenta::platform {
namespace {

// What AtThreadExit collected for one thread. Fiber-local storage calls its
// callback when the thread ends, before the C runtime tears the thread's
// storage down (which is where thread_local destructors fail).
using ExitList = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI runExitList(void* data) {
  auto* list = static_cast<ExitList*>(data);
  if (list == nullptr) return;
  for (auto it = list->rbegin(); it != list->rend(); ++it) it->first(it->second);
  delete list;
}

DWORD exitListSlot() {
  static const DWORD slot = ::FlsAlloc(&runExitList);
  return slot;
}

}  // namespace

SysResult<std::filesystem::path> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(LastErrno());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8Of(wide[i]));
  ::LocalFree(wide);
  return args;
}

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void KeepSocketFromChildren(std::uintptr_t socket) {
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Windows sets no limit on a process's open files or sockets.
SysResult<std::uint64_t> RaiseOpenFileLimit() { return std::numeric_limits<std::uint64_t>::max(); }

std::uint64_t OpenFileLimit() { return std::numeric_limits<std::uint64_t>::max(); }

void LowerThisThreadPriority(int steps) {
  const int priority = steps >= 10 ? THREAD_PRIORITY_LOWEST
                       : steps > 0 ? THREAD_PRIORITY_BELOW_NORMAL
                                   : THREAD_PRIORITY_NORMAL;
  (void)::SetThreadPriority(::GetCurrentThread(), priority);
}

void AtThreadExit(void (*cleanup)(void*), void* arg) {
  const DWORD slot = exitListSlot();
  if (slot == FLS_OUT_OF_INDEXES) return;  // the object stays: a leak, never a crash
  auto* list = static_cast<ExitList*>(::FlsGetValue(slot));
  if (list == nullptr) {
    list = new ExitList;
    ::FlsSetValue(slot, list);
  }
  list->emplace_back(cleanup, arg);
}

}  // namespace orlenta::platform
