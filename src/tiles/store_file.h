// The read-only handle of a store file, shared by counted reference: a Get
// that took it keeps it open until its read ends, even when a rewrite or
// Close drops the store's own reference meanwhile.
//
// The file is also mapped into memory, so a tile is deciphered straight from
// the page cache into its reply: a positioned read would first copy it into
// the reply, and its look-up of the cached pages cost as much again. The
// program never changes a byte of a store file before the end it had when
// this handle opened it (a write appends after it; compaction makes a new
// file and renames it over the old), so the mapping always holds what the
// index read with it describes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "tiles/tile_tag.h"

namespace orlenta::tiles {

class StoreFile {
 public:
  // Opens path read-only and maps it. NotFound when the file does not exist.
  // A file that cannot be mapped (a folder, an empty file, no address space
  // left) opens all the same and is read through its descriptor.
  static base::Result<std::shared_ptr<StoreFile>> Open(const std::filesystem::path& path);
  // Opens path read-only without mapping it: every read goes through the
  // descriptor.
  static base::Result<std::shared_ptr<StoreFile>> OpenUnmapped(const std::filesystem::path& path);

  StoreFile(int fd, std::span<const std::uint8_t> mapped) : fd_(fd), mapped_(mapped) {}
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  int fd() const { return fd_.load(std::memory_order_acquire); }
  // The mapped bytes [offset, offset + size), or nullopt when they are not
  // mapped (the caller then reads them through fd()).
  std::optional<std::span<const std::uint8_t>> Mapped(std::uint64_t offset,
                                                      std::size_t size) const {
    if (mapped_.empty() || offset > mapped_.size() || size > mapped_.size() - offset ||
        failed_.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    return mapped_.subspan(offset, size);
  }
  // Marks the mapping as failed (a read of it faulted): later reads go
  // through the descriptor. True only for the first call.
  bool MarkMappingFailed() { return !failed_.exchange(true, std::memory_order_relaxed); }
  // Reads that start after the store let go of the handle fail.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The tags of the tiles read through this handle so far.
  TileTagCache& tags() const { return tags_; }

 private:
  friend base::Status ReleaseStoreFile(std::shared_ptr<StoreFile> file);
  // Atomic: ReleaseStoreFile may take it from the store while a reader that
  // just dropped its reference still has it loaded.
  std::atomic<int> fd_;
  // The whole file as it was when opened; unmapped with the last reference,
  // so a read in progress never loses it.
  const std::span<const std::uint8_t> mapped_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};
  mutable TileTagCache tags_;
};

// Marks the handle closed and closes the descriptor now when no read holds it;
// otherwise the last reader's reference closes it.
base::Status ReleaseStoreFile(std::shared_ptr<StoreFile> file);

}  // namespace orlenta::tiles
