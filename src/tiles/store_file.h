// The read-only handle of a store file, shared by counted reference: a Get
// that took it keeps it open until its read ends, even when a rewrite or
// Close drops the store's own reference meanwhile.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "tiles/tile_tag.h"

namespace orlenta::tiles {

class StoreFile {
 public:
  // Opens path read-only. NotFound when the file does not exist.
  static base::Result<std::shared_ptr<StoreFile>> Open(const std::filesystem::path& path);

  explicit StoreFile(int fd) : fd_(fd) {}
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  int fd() const { return fd_.load(std::memory_order_acquire); }
  // Reads that start after the store let go of the handle fail.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The tags of the tiles read through this handle so far.
  TileTagCache& tags() const { return tags_; }

 private:
  friend base::Status releaseStoreFile(std::shared_ptr<StoreFile> file);
  // Atomic: releaseStoreFile may take it from the store while a reader that
  // just dropped its reference still has it loaded.
  std::atomic<int> fd_;
  std::atomic<bool> closed_{false};
  mutable TileTagCache tags_;
};

// Marks the handle closed and closes the descriptor now when no read holds it;
// otherwise the last reader's reference closes it.
base::Status releaseStoreFile(std::shared_ptr<StoreFile> file);

}  // namespace orlenta::tiles
