// The one-pass writer of a new store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "tiles/ctr_cipher.h"
#include "tiles/store.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {

// A new store file written in one pass, where Store::Append would rewrite the
// whole file for every batch: each Append enciphers its tiles straight into a
// temporary file beside `path`, and Commit adds the index and renames the
// file over `path`. Without a successful Commit nothing appears at `path`.
// The file is byte for byte what the same Appends to an empty Store write.
class StoreBuilder {
 public:
  // Creates the temporary file (and missing folders) and writes the magic.
  static base::Result<StoreBuilder> Create(const std::filesystem::path& path, const StoreKey& key);

  // The rules of Store::Append: empty tiles are dropped, the rest written in
  // ascending key order; a key written before is pointed at its new bytes and
  // the old ones stay unreferenced. After a failure the builder is spent.
  base::Status Append(const std::map<std::string, Bytes>& tiles);

  // Writes the index and its length, flushes and renames over `path`.
  base::Status Commit();

 private:
  StoreBuilder(base::AtomicFile file, CtrCipher cipher, std::array<std::uint8_t, 16> iv)
      : file_(std::move(file)), cipher_(std::move(cipher)), iv_(iv) {}

  base::AtomicFile file_;
  CtrCipher cipher_;
  std::array<std::uint8_t, 16> iv_;
  StoreIndex index_;
  std::int64_t data_size_ = 0;
};

}  // namespace orlenta::tiles
