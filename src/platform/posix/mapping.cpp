#include "platform/mapping.h"

#include <sys/mman.h>

namespace orlenta::platform {

std::span<const std::uint8_t> MapReadOnly(int fd, std::size_t size) {
  if (size == 0) return {};
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return {};
  return {static_cast<const std::uint8_t*>(data), size};
}

void Unmap(std::span<const std::uint8_t> mapped) {
  if (!mapped.empty()) ::munmap(const_cast<std::uint8_t*>(mapped.data()), mapped.size());
}

std::uint8_t* MapPrivate(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(data);
}

void UnmapPrivate(std::uint8_t* data, std::size_t size) { ::munmap(data, size); }

}  // namespace orlenta::platform
