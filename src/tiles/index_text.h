// The index text of one store generation, exactly as its file holds it, kept
// with where each entry starts so that the next append can splice its batch
// in: the entries the batch leaves alone are copied as bytes instead of being
// sorted and serialised again, and a rewrite costs what its batch changes
// plus one copy of the text, however large the store has grown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tiles/store.h"

namespace orlenta::tiles {

// The entries one append sets, in ascending byte order of their keys, each
// key once.
using IndexChanges = std::vector<std::pair<std::string_view, storeEntry>>;

class IndexText {
 public:
  // `json` as StoreIndex::Serialize wrote it. Spliceable is false when its
  // keys cannot be compared as they stand (a key with an escape in it) or
  // the text is not of that form: such an index is serialised in full.
  static IndexText Of(std::string json);
  // An index text read back from a store file, which some other writer may
  // have written: spliceable only when it also holds exactly `entries`
  // entries in strictly ascending key order, as Serialize writes them.
  static IndexText OfFile(std::string json, std::size_t entries);

  // What StoreIndex::Serialize writes for this index with `changes` set;
  // only for a spliceable text. Fails as Serialize does (a key that is not
  // UTF-8).
  base::Result<IndexText> With(const IndexChanges& changes) const;

  std::string_view text() const { return text_; }
  bool Spliceable() const { return spliceable_; }

 private:
  IndexText(std::string text, std::vector<std::uint32_t> starts, bool spliceable)
      : text_(std::move(text)), starts_(std::move(starts)), spliceable_(spliceable) {}

  std::string_view keyAt(std::size_t entry) const;
  // The first entry from `from` on whose key is not below `key`.
  std::size_t lowerBound(std::size_t from, std::string_view key) const;
  // One past the entry's closing brace.
  std::size_t endOf(std::size_t entry) const;

  std::string text_;
  std::vector<std::uint32_t> starts_;  // where each entry's opening quote lies
  bool spliceable_ = false;            // no key in text_ holds an escape
};

}  // namespace orlenta::tiles
