// What the running process may ask the system about itself: where its
// executable is, how many processors it may use, how many files it may hold
// open, and how urgently a thread of it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"

namespace orlenta::platform {

// The path of the running executable as the system reports it (not
// resolved further).
SysResult<std::filesystem::path> ExecutablePath();

// The program's arguments, its name first, as UTF-8 text. Windows hands
// `main` its `argv` in the ANSI code page; its own command line is UTF-16.
std::vector<std::string> Arguments(int argc, char** argv);

// The processors this process may run on (its affinity), at least 1.
unsigned UsableProcessors();

// Keeps a socket (its native handle) from the child processes started
// later, which would otherwise hold its port open after this process ends.
void KeepSocketFromChildren(std::uintptr_t socket);

// Raises the soft limit on open files to the hard limit and returns the
// limit now in force. Where the system sets no such limit, nothing to raise:
// the largest number.
SysResult<std::uint64_t> RaiseOpenFileLimit();

// The limit on open files now in force; 0 when it cannot be read, the
// largest number where there is none.
std::uint64_t OpenFileLimit();

// Lowers the calling thread's scheduling priority by `steps` nice steps
// (about a fifth less weight each; systems without such steps take the
// nearest lower class). A failure leaves it as it was.
void LowerThisThreadPriority(int steps);

// Runs `cleanup(arg)` when the calling thread ends. For what a thread keeps
// for itself: objects with destructors in `thread_local`s are not destroyed
// safely by every runtime when a thread exits, while a pointer is.
void AtThreadExit(void (*cleanup)(void*), void* arg);

}  // namespace orlenta::platform
