#include "platform/mapping.h"

#include <sys/mman.h>

#include <algorithm>

namespace orlenta::platform {

std::span<const std::uint8_t> MapReadOnly(int fd, std::size_t size) {
  if (size == 0) return {};
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return {};
  return {static_cast<const std::uint8_t*>(data), size};
}

void Unmap(std::span<const std::uint8_t> mapped) {
  // Unmapping tears down the page tables of every page read through the
  // mapping while it holds the process's address-space lock for writing;
  // for a store of gigabytes that is a second (more at background
  // priority), during which other threads' faults on the new store wait.
  // Dropping the pages first, piece by piece, needs the lock only for
  // reading, and leaves the unmapping nothing to tear down.
  if (mapped.empty()) return;
  constexpr std::size_t kPiece = 32 << 20;
  auto* at = const_cast<std::uint8_t*>(mapped.data());
  for (std::size_t left = mapped.size(); left > 0;) {
    const std::size_t piece = std::min(left, kPiece);
    ::madvise(at, piece, MADV_DONTNEED);
    at += piece;
    left -= piece;
  }
  ::munmap(const_cast<std::uint8_t*>(mapped.data()), mapped.size());
}

std::uint8_t* MapPrivate(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(data);
}

void UnmapPrivate(std::uint8_t* data, std::size_t size) { ::munmap(data, size); }

}  // namespace orlenta::platform
