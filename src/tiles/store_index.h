// The in-memory index of a store: tile key -> where its enciphered bytes lie.
// Keys live in a shared arena of large chunks rather than one allocation per
// key, which keeps a million-entry index compact and quick to build. Copies
// share the chunks they reference and allocate new keys in chunks of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/error.h"
#include "tiles/store.h"

namespace orlenta::tiles {

class StoreIndex {
 public:
  using Map = boost::unordered_flat_map<std::string_view, StoreEntry, std::hash<std::string_view>>;

  StoreIndex() = default;
  StoreIndex(const StoreIndex& other) : map_(other.map_), chunks_(other.chunks_) {}
  StoreIndex& operator=(const StoreIndex& other) {
    if (this != &other) *this = StoreIndex(other);
    return *this;
  }
  StoreIndex(StoreIndex&&) noexcept = default;
  StoreIndex& operator=(StoreIndex&&) noexcept = default;

  // Parses the index text. "null" is an empty index; members other than
  // "offset" and "size" inside an entry are ignored; a repeated key keeps its
  // last value. The error text describes what is wrong with the JSON.
  static base::Result<StoreIndex> Parse(std::string_view json_padded, std::size_t length);

  // Compact JSON, members in ascending byte order of their keys.
  base::Result<std::string> Serialize() const;

  const StoreEntry* Find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  void Set(std::string_view key, StoreEntry entry);
  bool Erase(std::string_view key) { return map_.erase(key) > 0; }
  std::size_t size() const { return map_.size(); }
  const Map& map() const { return map_; }

 private:
  std::string_view intern(std::string_view key);
  // The writer's own compact form only; false for any other text.
  static bool ParseWriterForm(std::string_view text, StoreIndex& index);

  Map map_;
  std::vector<std::shared_ptr<char[]>> chunks_;
  char* free_ = nullptr;  // free space of the newest chunk, owned by this copy only
  std::size_t free_left_ = 0;
};

}  // namespace orlenta::tiles
