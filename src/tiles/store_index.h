// The in-memory index of a store: tile key -> where its enciphered bytes lie.
//
// Laid out for a million entries in little more memory than their keys:
// - the entries in one dense vector, in the order they were added (file
//   order once read), 16 bytes each: where the key lies, and the storeEntry;
// - the keys, each stored once behind its length, in an arena of large
//   chunks; copies share the chunks they reference and add keys in chunks of
//   their own;
// - an open-addressing table of 8-byte slots (a 32-bit hash and the entry's
//   number), so a lookup touches one slot as a rule and compares keys only
//   on a full hash match.
// Walks over the index (bounds checks, summaries, serialisation) go through
// the dense vector and so read the keys in the order they were stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tiles/store.h"

namespace orlenta::tiles {

class StoreIndex {
  struct Item {
    const char* Key;  // the key's bytes, its 4-byte length just before them
    storeEntry Entry;
  };

 public:
  using value_type = std::pair<std::string_view, storeEntry>;

  // Walks the entries in the order they were added.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StoreIndex::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return {keyOf(*item_), item_->Entry}; }
    const_iterator& operator++() {
      ++item_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(item_++); }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class StoreIndex;
    explicit const_iterator(const Item* item) : item_(item) {}
    const Item* item_ = nullptr;
  };

  StoreIndex() = default;
  StoreIndex(const StoreIndex& other)
      : items_(other.items_), slots_(other.slots_), chunks_(other.chunks_) {}
  StoreIndex& operator=(const StoreIndex& other) {
    if (this != &other) *this = StoreIndex(other);
    return *this;
  }
  StoreIndex(StoreIndex&& other) noexcept { *this = std::move(other); }
  StoreIndex& operator=(StoreIndex&& other) noexcept {
    items_ = std::move(other.items_);
    slots_ = std::move(other.slots_);
    chunks_ = std::move(other.chunks_);
    // The free space goes with the chunk that holds it.
    free_ = std::exchange(other.free_, nullptr);
    free_left_ = std::exchange(other.free_left_, 0);
    return *this;
  }

  // Parses the whole index text. "null" is an empty index; members other
  // than "offset" and "size" inside an entry are ignored; a repeated key
  // keeps its last value. The error text describes what is wrong with the
  // JSON.
  static base::Result<StoreIndex> Parse(std::string_view json_padded, std::size_t length);

  // Reads `length` bytes of index text through `read` (which fills `out`
  // with the text from position `pos`) and parses them as Parse does. The
  // writer's compact form is read in pieces of `piece_size` bytes (larger
  // only for a member that does not fit), so its text is never held whole;
  // any other form is read whole for the general parser. Errors of `read`
  // come back as they are; a text that does not parse gives an error of kind
  // BadFormat.
  using ReadText = std::function<base::Status(std::size_t pos, std::span<char> out)>;
  // A megabyte costs little more to read than its copy, and keeps the
  // text's share of the memory small beside the index it becomes.
  static constexpr std::size_t kPieceSize = 1 << 20;
  static base::Result<StoreIndex> Read(std::size_t length, const ReadText& read,
                                       std::size_t piece_size = kPieceSize);

  // Compact JSON, members in ascending byte order of their keys.
  base::Result<std::string> Serialize() const;

  const storeEntry* Find(std::string_view key) const;
  void Set(std::string_view key, storeEntry entry);
  bool Erase(std::string_view key);
  std::size_t size() const { return items_.size(); }
  const_iterator begin() const { return const_iterator(items_.data()); }
  const_iterator end() const { return const_iterator(items_.data() + items_.size()); }
  // Whether `more` new keys fit without the entries or the table growing,
  // which moves every entry: a store sets a batch in place only then.
  bool HasRoomFor(std::size_t more) const;
  // Room for `count` entries in all, so later batches can be set in place.
  void Reserve(std::size_t count);

 private:
  // A slot holds the key's 32-bit hash and its entry's number plus one;
  // 0 marks a free slot.
  struct Slot {
    std::uint32_t Hash = 0;
    std::uint32_t ItemNumber = 0;
  };

  static std::string_view keyOf(const Item& item) {
    std::uint32_t length = 0;
    std::memcpy(&length, item.Key - sizeof length, sizeof length);
    return {item.Key, length};
  }
  static std::uint32_t hashOf(std::string_view key);
  // The slot where a probe for `hash` starts.
  std::size_t homeOf(std::uint32_t hash) const {
    return static_cast<std::size_t>((std::uint64_t{hash} * slots_.size()) >> 32);
  }
  // The slot holding `key`, or the free slot that ends its probe.
  std::size_t probe(std::string_view key, std::uint32_t hash) const;

  // Adds an entry to the dense vector only; buildTable makes it findable.
  void append(std::string_view key, storeEntry entry);
  // Sizes the table for the entries and fills it. A key added more than
  // once keeps the last value, at the place of its first.
  void buildTable();
  void growTable();
  const char* intern(std::string_view key);

  std::vector<Item> items_;
  std::vector<Slot> slots_;
  std::vector<std::shared_ptr<char[]>> chunks_;
  char* free_ = nullptr;  // free space of the newest chunk, owned by this copy only
  std::size_t free_left_ = 0;
};

}  // namespace orlenta::tiles
