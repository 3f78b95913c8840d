// Reading a mapped store file without dying when the file fails under it.
//
// A mapped page that the file no longer backs (someone cut the file or
// copied over it in place) or that the disk cannot read is a SIGBUS on
// access, which ends the process. A read of mapped bytes runs inside
// GuardMappedRead instead: such a fault on the reading thread abandons the
// read and reports it, and the caller reads that file no longer through its
// mapping. Entering the guard costs a few stores to thread-local memory, no
// system call. (Windows refuses to cut a file that is mapped, so there only
// a failing disk could fault a read.)
#pragma once

namespace orlenta::platform {

// Runs `read(context)`; false when a bus error ended it early (what it
// wrote is then incomplete). `read` must touch no memory but the mapping
// and its own buffers, and must leave nothing that needs undoing if it
// stops anywhere (no locks, no allocations).
bool GuardMappedRead(void (*read)(void* context), void* context);

// The same for a callable, without a std::function's allocation.
template <class Read>
bool GuardMappedRead(Read& read) {
  return GuardMappedRead([](void* context) { (*static_cast<Read*>(context))(); }, &read);
}

}  // namespace orlenta::platform
