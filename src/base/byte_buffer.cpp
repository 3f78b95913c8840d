/*
 * Obtains and releases a buffer's storage; the length kept in the deleter decides how it is freed.
 */
#include "base/byte_buffer.h"

#include <new>

#include "platform/mapping.h"

namespace orlenta::base {

void ByteBuffer::Free::operator()(std::uint8_t* data) const {
  if (Mapped != 0) {
    platform::UnmapPrivate(data, Mapped);
  } else {
    delete[] data;
  }
}

ByteBuffer::Storage ByteBuffer::allocate(std::size_t size) {
  // 262144 bytes still come from new[]; 262145 are mapped.
  if (size <= kMapAbove) return Storage(new std::uint8_t[size], Free{});
  std::uint8_t* mapped = platform::MapPrivate(size);
  if (mapped == nullptr) throw std::bad_alloc();
  return Storage(mapped, Free{size});
}

}  // namespace orlenta::base
