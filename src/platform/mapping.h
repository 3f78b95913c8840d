// Memory mappings: a file's bytes seen in place, and large private buffers
// taken from (and handed straight back to) the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orlenta::platform {

// The first `size` bytes of the file behind fd, mapped read-only and shared
// with the page cache; empty when they cannot be mapped. The mapping stays
// valid after the descriptor is closed and after the file is renamed over.
std::span<const std::uint8_t> MapReadOnly(int fd, std::size_t size);
void Unmap(std::span<const std::uint8_t> mapped);

// `size` bytes of zeroed private memory of their own; nullptr when the
// system has none to give.
std::uint8_t* MapPrivate(std::size_t size);
void UnmapPrivate(std::uint8_t* data, std::size_t size);

}  // namespace orlenta::platform
