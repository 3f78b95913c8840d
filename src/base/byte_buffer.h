// A byte buffer whose length changes without zero-filling. A reply body is
// overwritten by a file read right after it is sized, so clearing it first
// would be wasted work; and since the capacity stays from use to use, a
// connection allocates only when a larger body than any before comes along.
// Large buffers are mapped from the system on their own, so releasing one
// hands its memory back at once, whatever the allocator would keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace orlenta::base {

class ByteBuffer {
 public:
  // Sets the length; the bytes are unspecified until the caller writes them.
  // Returns the whole buffer, to be filled.
  std::span<std::uint8_t> Resize(std::size_t size) {
    if (size > capacity_) {
      data_ = allocate(size);
      capacity_ = size;
    }
    size_ = size;
    return {data_.get(), size_};
  }

  void Assign(std::span<const std::uint8_t> bytes) {
    auto out = Resize(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  }
  void Assign(std::string_view text) {
    Assign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void Clear() { size_ = 0; }

  // Empties the buffer and hands its memory back when it holds more than
  // `keep` bytes of capacity.
  void ReleaseAbove(std::size_t keep) {
    size_ = 0;
    if (capacity_ <= keep) return;
    data_.reset();
    capacity_ = 0;
  }

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // Above this, a buffer is a mapping of its own.
  static constexpr std::size_t kMapAbove = 256 * 1024;
  struct Free {
    std::size_t Mapped;  // the mapping's length; 0 for memory from new[]
    void operator()(std::uint8_t* data) const;
  };
  using Storage = std::unique_ptr<std::uint8_t[], Free>;
  static Storage allocate(std::size_t size);

  Storage data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace orlenta::base
