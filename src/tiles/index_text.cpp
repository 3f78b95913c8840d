#include "tiles/index_text.h"

#include "tiles/store_index.h"

namespace orlenta::tiles {
namespace {

// Where each entry of a serialised index starts (its key's opening quote),
// or nullopt for text of another shape. An entry is "key":{...} with no
// brace inside its value; entries are separated by commas.
std::optional<std::vector<std::uint32_t>> entryStarts(std::string_view json) {
  if (json.size() < 2 || json.size() > kMaxIndexLength || json.front() != '{' ||
      json.back() != '}') {
    return std::nullopt;
  }
  const std::size_t last = json.size() - 1;  // the closing brace
  std::vector<std::uint32_t> starts;
  std::size_t at = 1;
  while (at < last) {
    if (json[at] != '"') return std::nullopt;
    starts.push_back(static_cast<std::uint32_t>(at));
    std::size_t p = at + 1;
    while (p < last && json[p] != '"') p += json[p] == '\\' ? 2 : 1;
    const std::size_t close = p < last ? json.find('}', p) : std::string_view::npos;
    if (close == std::string_view::npos || close >= last) return std::nullopt;
    at = close + 1;
    if (at < last && json[at++] != ',') return std::nullopt;
  }
  return starts;
}

}  // namespace

IndexText IndexText::Of(std::string json) {
  auto starts = entryStarts(json);
  const bool spliceable = starts && json.find('\\') == std::string::npos;
  if (!spliceable) return IndexText(std::move(json), {}, false);
  return IndexText(std::move(json), std::move(*starts), true);
}

IndexText IndexText::OfFile(std::string json, std::size_t entries) {
  IndexText text = Of(std::move(json));
  bool ordered = text.spliceable_ && text.starts_.size() == entries;
  for (std::size_t i = 1; ordered && i < text.starts_.size(); ++i) {
    ordered = text.keyAt(i - 1) < text.keyAt(i);
  }
  text.spliceable_ = ordered;
  return text;
}

std::string_view IndexText::keyAt(std::size_t entry) const {
  const std::size_t start = starts_[entry] + 1;
  return std::string_view(text_).substr(start, text_.find('"', start) - start);
}

std::size_t IndexText::lowerBound(std::size_t from, std::string_view key) const {
  std::size_t low = from;
  std::size_t high = starts_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (keyAt(middle) < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::size_t IndexText::endOf(std::size_t entry) const {
  return entry + 1 < starts_.size() ? starts_[entry + 1] - 1 : text_.size() - 1;
}

base::Result<IndexText> IndexText::With(const IndexChanges& changes) const {
  if (!spliceable_) return base::Fail("index text cannot be spliced");
  // The batch's own entries come from the one serialiser, so their escapes
  // and number forms are those of a full serialisation.
  StoreIndex batch;
  for (const auto& [key, entry] : changes) batch.Set(key, entry);
  auto batch_json = batch.Serialize();
  if (!batch_json) return base::Propagate(batch_json);
  const auto batch_starts = entryStarts(*batch_json);
  if (!batch_starts || batch_starts->size() != changes.size()) {
    return base::Fail("index text of the batch has an unexpected shape");
  }
  const IndexText added(std::move(*batch_json), std::move(*batch_starts), false);

  std::string out;
  out.reserve(text_.size() + added.text_.size());
  std::vector<std::uint32_t> starts;
  starts.reserve(starts_.size() + changes.size());
  out.push_back('{');
  // Entries [from, to) of `source`, copied as one run of bytes.
  auto copy = [&](const IndexText& source, std::size_t from, std::size_t to) {
    if (from == to) return;
    if (out.size() > 1) out.push_back(',');
    const std::size_t begin = source.starts_[from];
    // Modulo 2^32, like the starts: a run can move towards the front.
    const auto shift = static_cast<std::uint32_t>(out.size() - begin);
    for (std::size_t i = from; i < to; ++i) starts.push_back(source.starts_[i] + shift);
    out.append(source.text_, begin, source.endOf(to - 1) - begin);
  };
  std::size_t next = 0;  // the first old entry not yet copied or replaced
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string_view key = changes[i].first;
    const std::size_t first = lowerBound(next, key);
    copy(*this, next, first);
    copy(added, i, i + 1);
    next = first < starts_.size() && keyAt(first) == key ? first + 1 : first;
  }
  copy(*this, next, starts_.size());
  out.push_back('}');
  const bool spliceable = added.text_.find('\\') == std::string::npos;
  return IndexText(std::move(out), std::move(starts), spliceable);
}

}  // namespace orlenta::tiles
