/*
 * Takes small buffers from new[] and large ones from mmap, and records the choice in the deleter,
 * so that each block goes back the way it came.
 */
#include "base/byte_buffer.h"

#include <sys/mman.h>

#include <new>

namespace orlenta::base {

void ByteBuffer::Free::operator()(std::uint8_t* data) const {
  if (Mapped != 0) {
    ::munmap(data, Mapped);
  } else {
    delete[] data;
  }
}

ByteBuffer::Storage ByteBuffer::allocate(std::size_t size) {
  if (size <= kMapAbove) return Storage(new std::uint8_t[size], Free{});
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure by MAP_FAILED, not null; throwing makes both paths fail alike.
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return Storage(static_cast<std::uint8_t*>(mapped), Free{size});
}

}  // namespace orlenta::base
