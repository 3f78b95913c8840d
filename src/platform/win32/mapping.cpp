/*
 * Maps files read-only and hands out private memory, each with its own release call. An empty span
 * means either size zero or failure.
 */
#include "platform/mapping.h"

#include <io.h>
#include <windows.h>

namespace orlenta::platform {

std::span<const std::uint8_t> MapReadOnly(int fd, std::size_t size) {
  // An empty file cannot be mapped, and a view size of 0 would mean the whole file.
  if (size == 0) return {};
  HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return {};
  // The view keeps the mapping object alive by itself.
  void* data = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
  ::CloseHandle(mapping);
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data), size};
}

void Unmap(std::span<const std::uint8_t> mapped) {
  if (!mapped.empty()) ::UnmapViewOfFile(mapped.data());
}

// The pages start zeroed; null means failure.
std::uint8_t* MapPrivate(std::size_t size) {
  return static_cast<std::uint8_t*>(
      ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// MEM_RELEASE requires a size of 0 and the exact address MapPrivate returned.
void UnmapPrivate(std::uint8_t* data, std::size_t) { ::VirtualFree(data, 0, MEM_RELEASE); }

}  // namespace orlenta::platform
