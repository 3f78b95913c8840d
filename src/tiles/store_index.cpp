#include "tiles/store_index.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include <boost/json/serializer.hpp>
#include <simdjson.h>
#include <xxhash.h>

#include "base/quote.h"

namespace orlenta::tiles {
namespace {

constexpr std::size_t kChunkSize = 1 << 20;
// The table is at most three quarters full, so a probe for a missing key
// ends after a few slots, within one or two cache lines as a rule.
constexpr std::size_t kMinSlots = 16;
constexpr std::size_t kMaxLoadNumerator = 3;
constexpr std::size_t kMaxLoadDenominator = 4;

base::Error jsonError(simdjson::error_code code) {
  return base::Error(simdjson::error_message(code));
}

// One index entry's value: an object whose "offset" and "size" are unsigned
// 32-bit integers (null reads as 0); anything else in it is ignored.
base::Result<storeEntry> parseEntry(simdjson::ondemand::value value, std::string_view key) {
  simdjson::ondemand::json_type type;
  if (auto err = value.type().get(type)) return std::unexpected(jsonError(err));
  if (type == simdjson::ondemand::json_type::null) {
    bool is_null = false;
    if (auto err = value.is_null().get(is_null)) return std::unexpected(jsonError(err));
    return storeEntry{};
  }
  if (type != simdjson::ondemand::json_type::object) {
    return std::unexpected(base::Error(fmt::format("entry {} is not an object", key)));
  }
  simdjson::ondemand::object object;
  if (auto err = value.get_object().get(object)) return std::unexpected(jsonError(err));
  storeEntry entry;
  for (auto field_result : object) {
    simdjson::ondemand::field field;
    if (auto err = std::move(field_result).get(field)) return std::unexpected(jsonError(err));
    const simdjson::ondemand::raw_json_string name = field.key();
    std::uint32_t* target = nullptr;
    if (name == "offset") {
      target = &entry.Offset;
    } else if (name == "size") {
      target = &entry.Size;
    } else {
      continue;  // skipped by the iterator
    }
    simdjson::ondemand::value member = field.value();
    simdjson::ondemand::json_type member_type;
    if (auto err = member.type().get(member_type)) return std::unexpected(jsonError(err));
    if (member_type == simdjson::ondemand::json_type::null) {
      bool is_null = false;
      if (auto err = member.is_null().get(is_null)) return std::unexpected(jsonError(err));
      *target = 0;
      continue;
    }
    std::uint64_t number = 0;
    if (auto err = member.get_uint64().get(number)) {
      return std::unexpected(
          base::Error(fmt::format("entry {}: {}", key, simdjson::error_message(err))));
    }
    if (number > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(base::Error(
          fmt::format("entry {}: number {} overflows a 32-bit unsigned integer", key, number)));
    }
    *target = static_cast<std::uint32_t>(number);
  }
  return entry;
}

// How far a scan of the compact form got with the text it was given.
enum class Scan { Done, NeedMore, Other };

// A JSON number that is a plain unsigned 32-bit integer: digits only, no
// leading zero, no fraction or exponent. Leaves `p` after the digits.
Scan readUint32(const char*& p, const char* end, std::uint32_t& value) {
  const char* start = p;
  std::uint64_t number = 0;
  while (p < end && *p >= '0' && *p <= '9' && p - start < 11) {
    number = number * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  if (p == end) return Scan::NeedMore;  // the number may go on in the next piece
  if (p == start || (*start == '0' && p - start > 1)) return Scan::Other;
  if (number > std::numeric_limits<std::uint32_t>::max()) return Scan::Other;
  if (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9')) return Scan::Other;
  value = static_cast<std::uint32_t>(number);
  return Scan::Done;
}

Scan consume(const char*& p, const char* end, std::string_view literal) {
  const auto left = static_cast<std::size_t>(end - p);
  if (left < literal.size()) {
    // An empty text has no bytes at all to compare.
    return left == 0 || std::memcmp(p, literal.data(), left) == 0 ? Scan::NeedMore : Scan::Other;
  }
  if (std::memcmp(p, literal.data(), literal.size()) != 0) return Scan::Other;
  p += literal.size();
  return Scan::Done;
}

// The key of an entry up to its closing quote, which is consumed. Escapes,
// raw control characters and invalid UTF-8 are the general parser's business.
Scan readKey(const char*& p, const char* end, std::string_view& key) {
  const char* const start = p;
  unsigned char high = 0;
  while (p < end && *p != '"') {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\' || c < 0x20) return Scan::Other;
    high |= c;
    ++p;
  }
  if (p == end) return Scan::NeedMore;
  key = std::string_view(start, static_cast<std::size_t>(p - start));
  ++p;
  if (high >= 0x80 && !simdjson::validate_utf8(key.data(), key.size())) return Scan::Other;
  return Scan::Done;
}

// One member `"<key>":{"offset":N,"size":M}` and the "," or "}" after it.
Scan readMember(const char*& p, const char* end, std::string_view& key, storeEntry& entry,
                bool& last_member) {
  Scan s;
  if ((s = consume(p, end, "\"")) != Scan::Done || (s = readKey(p, end, key)) != Scan::Done ||
      (s = consume(p, end, ":{\"offset\":")) != Scan::Done ||
      (s = readUint32(p, end, entry.Offset)) != Scan::Done ||
      (s = consume(p, end, ",\"size\":")) != Scan::Done ||
      (s = readUint32(p, end, entry.Size)) != Scan::Done ||
      (s = consume(p, end, "}")) != Scan::Done) {
    return s;
  }
  if (p == end) return Scan::NeedMore;
  if (*p != ',' && *p != '}') return Scan::Other;
  last_member = *p++ == '}';
  return Scan::Done;
}

// Where a scan of the compact form stands between pieces of the text.
enum class CompactState { Open, FirstMember, Member, Closed };

// Scans the writer's compact form in `piece`, passing each member to
// add(key, entry): the bytes consumed (whole members only; the rest is to be
// given again with more text), or nullopt when the text is not in that form.
// `last`: the piece ends the text.
template <class Add>
std::optional<std::size_t> scanCompact(std::string_view piece, bool last, CompactState& state,
                                       Add&& add) {
  const char* p = piece.data();
  const char* const end = p + piece.size();
  const char* consumed = p;
  const auto stop = [&](Scan s) -> std::optional<std::size_t> {
    if (s == Scan::Other || last) return std::nullopt;
    return static_cast<std::size_t>(consumed - piece.data());
  };
  if (state == CompactState::Open) {
    if (auto s = consume(p, end, "{"); s != Scan::Done) return stop(s);
    consumed = p;
    state = CompactState::FirstMember;
  }
  if (state == CompactState::FirstMember) {
    if (p == end) return stop(Scan::NeedMore);
    if (*p == '}') {
      consumed = ++p;
      state = CompactState::Closed;
    } else {
      state = CompactState::Member;
    }
  }
  while (state == CompactState::Member) {
    std::string_view key;
    storeEntry entry;
    bool last_member = false;
    if (auto s = readMember(p, end, key, entry, last_member); s != Scan::Done) return stop(s);
    add(key, entry);
    consumed = p;
    if (last_member) state = CompactState::Closed;
  }
  // Nothing may follow the object.
  if (p != end || !last) return std::nullopt;
  return piece.size();
}

}  // namespace

const char* StoreIndex::intern(std::string_view key) {
  std::uint32_t length = static_cast<std::uint32_t>(key.size());
  const std::size_t needed = sizeof length + key.size();
  if (needed > free_left_) {
    const std::size_t size = std::max(kChunkSize, needed);
    std::shared_ptr<char[]> chunk(new char[size]);
    free_ = chunk.get();
    free_left_ = size;
    chunks_.push_back(std::move(chunk));
  }
  std::memcpy(free_, &length, sizeof length);
  if (!key.empty()) std::memcpy(free_ + sizeof length, key.data(), key.size());
  const char* stored = free_ + sizeof length;
  free_ += needed;
  free_left_ -= needed;
  return stored;
}

std::uint32_t StoreIndex::hashOf(std::string_view key) {
  return static_cast<std::uint32_t>(XXH3_64bits(key.data(), key.size()) >> 32);
}

std::size_t StoreIndex::probe(std::string_view key, std::uint32_t hash) const {
  std::size_t pos = homeOf(hash);
  while (true) {
    const Slot& slot = slots_[pos];
    if (slot.ItemNumber == 0) return pos;
    if (slot.Hash == hash && keyOf(items_[slot.ItemNumber - 1]) == key) return pos;
    if (++pos == slots_.size()) pos = 0;
  }
}

const storeEntry* StoreIndex::Find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[probe(key, hashOf(key))];
  return slot.ItemNumber == 0 ? nullptr : &items_[slot.ItemNumber - 1].Entry;
}

void StoreIndex::growTable() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max(kMinSlots, old.size() * 2), Slot{});
  // The slots carry their hashes: no key is read again.
  for (const Slot& slot : old) {
    if (slot.ItemNumber == 0) continue;
    std::size_t pos = homeOf(slot.Hash);
    while (slots_[pos].ItemNumber != 0) {
      if (++pos == slots_.size()) pos = 0;
    }
    slots_[pos] = slot;
  }
}

bool StoreIndex::HasRoomFor(std::size_t more) const {
  const std::size_t count = items_.size() + more;
  return count <= items_.capacity() &&
         count * kMaxLoadDenominator <= slots_.size() * kMaxLoadNumerator;
}

void StoreIndex::Reserve(std::size_t count) {
  items_.reserve(count);
  while (count * kMaxLoadDenominator > slots_.size() * kMaxLoadNumerator) growTable();
}

void StoreIndex::Set(std::string_view key, storeEntry entry) {
  if ((items_.size() + 1) * kMaxLoadDenominator > slots_.size() * kMaxLoadNumerator) growTable();
  const std::uint32_t hash = hashOf(key);
  Slot& slot = slots_[probe(key, hash)];
  if (slot.ItemNumber != 0) {
    items_[slot.ItemNumber - 1].Entry = entry;
    return;
  }
  items_.push_back(Item{intern(key), entry});
  slot = Slot{hash, static_cast<std::uint32_t>(items_.size())};
}

bool StoreIndex::Erase(std::string_view key) {
  if (slots_.empty()) return false;
  std::size_t hole = probe(key, hashOf(key));
  if (slots_[hole].ItemNumber == 0) return false;
  const std::uint32_t erased = slots_[hole].ItemNumber;
  // Backward-shift deletion: every slot of the probe run after the hole
  // whose home is not between the hole and itself moves into the hole.
  for (std::size_t pos = hole;;) {
    if (++pos == slots_.size()) pos = 0;
    if (slots_[pos].ItemNumber == 0) break;
    const std::size_t home = homeOf(slots_[pos].Hash);
    const bool stays = hole <= pos ? (hole < home && home <= pos) : (hole < home || home <= pos);
    if (stays) continue;
    slots_[hole] = slots_[pos];
    hole = pos;
  }
  slots_[hole] = Slot{};
  // The last entry takes the erased one's place in the dense vector.
  const auto last = static_cast<std::uint32_t>(items_.size());
  if (erased != last) {
    items_[erased - 1] = items_.back();
    std::size_t pos = homeOf(hashOf(keyOf(items_.back())));
    while (slots_[pos].ItemNumber != last) {
      if (++pos == slots_.size()) pos = 0;
    }
    slots_[pos].ItemNumber = erased;
  }
  items_.pop_back();
  return true;
}

void StoreIndex::append(std::string_view key, storeEntry entry) {
  items_.push_back(Item{intern(key), entry});
}

void StoreIndex::buildTable() {
  const std::size_t n = items_.size();
  slots_.assign(std::max(kMinSlots, n * kMaxLoadDenominator / kMaxLoadNumerator + 1), Slot{});
  // The keys are hashed a few entries ahead and their home slots fetched
  // meanwhile: a million keys land in random slots, and waiting for each
  // slot's cache line in turn would cost most of the build.
  constexpr std::size_t kAhead = 16;
  std::array<std::uint32_t, kAhead> hashes{};
  const auto start = [&](std::size_t i) {
    const std::uint32_t hash = hashOf(keyOf(items_[i]));
    hashes[i % kAhead] = hash;
    __builtin_prefetch(&slots_[homeOf(hash)], 1);
  };
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) start(i);
  bool repeated = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t hash = hashes[i % kAhead];
    if (i + kAhead < n) start(i + kAhead);
    const std::size_t pos = probe(keyOf(items_[i]), hash);
    if (slots_[pos].ItemNumber == 0) {
      slots_[pos] = Slot{hash, static_cast<std::uint32_t>(i + 1)};
    } else {
      items_[slots_[pos].ItemNumber - 1].Entry = items_[i].Entry;
      items_[i].Key = nullptr;
      repeated = true;
    }
  }
  if (repeated) {
    std::erase_if(items_, [](const Item& item) { return item.Key == nullptr; });
    buildTable();
  }
}

base::Result<StoreIndex> StoreIndex::Read(std::size_t length, const ReadText& read,
                                          std::size_t piece_size) {
  StoreIndex index;
  std::vector<char> piece(std::min(length, std::max<std::size_t>(piece_size, 1)));
  std::size_t pos = 0;     // of piece[0] in the text
  std::size_t filled = 0;  // bytes of the text in piece
  CompactState state = CompactState::Open;
  bool compact = true;
  while (true) {
    const std::size_t want = std::min(piece.size() - filled, length - pos - filled);
    if (want > 0) {
      if (auto s = read(pos + filled, std::span(piece.data() + filled, want)); !s) {
        return std::unexpected(std::move(s.error()));
      }
      filled += want;
    }
    const bool last = pos + filled == length;
    const auto consumed =
        scanCompact(std::string_view(piece.data(), filled), last, state,
                    [&](std::string_view key, storeEntry entry) { index.append(key, entry); });
    if (!consumed) {
      compact = false;
      break;
    }
    if (last) break;
    if (pos == 0 && *consumed > 0) {
      // The first piece tells the size of an entry, so the dense vector is
      // sized once.
      index.items_.reserve(index.items_.size() * length / *consumed * 102 / 100 + 16);
    }
    std::memmove(piece.data(), piece.data() + *consumed, filled - *consumed);
    pos += *consumed;
    filled -= *consumed;
    if (filled == piece.size()) piece.resize(piece.size() * 2);  // one member longer than a piece
  }
  if (compact) {
    index.buildTable();
    return index;
  }
  // Another form: the general parser needs the whole text at once.
  piece = {};
  simdjson::padded_string text(length);
  if (length > 0) {
    if (auto s = read(0, std::span(text.data(), length)); !s) return std::unexpected(s.error());
  }
  auto parsed = Parse(std::string_view(text.data(), length + simdjson::SIMDJSON_PADDING), length);
  if (!parsed)
    return std::unexpected(std::move(parsed.error()).WithKind(base::ErrorKind::BadFormat));
  return parsed;
}

base::Result<StoreIndex> StoreIndex::Parse(std::string_view json_padded, std::size_t length) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(json_padded.data(), length, json_padded.size()).get(doc)) {
    return std::unexpected(jsonError(err));
  }
  simdjson::ondemand::json_type type;
  if (auto err = doc.type().get(type)) return std::unexpected(jsonError(err));
  StoreIndex index;
  if (type == simdjson::ondemand::json_type::null) {
    bool is_null = false;
    if (auto err = doc.is_null().get(is_null); err || !is_null) {
      return std::unexpected(base::Error("invalid literal"));
    }
  } else if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object object;
    if (auto err = doc.get_object().get(object)) return std::unexpected(jsonError(err));
    std::size_t fields = 0;
    if (auto err = object.count_fields().get(fields)) return std::unexpected(jsonError(err));
    index.items_.reserve(fields);
    for (auto field_result : object) {
      simdjson::ondemand::field field;
      if (auto err = std::move(field_result).get(field)) return std::unexpected(jsonError(err));
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return std::unexpected(jsonError(err));
      auto entry = parseEntry(field.value(), key);
      if (!entry) return base::Propagate(entry);
      index.append(key, *entry);
    }
  } else {
    return std::unexpected(base::Error("the index is not a JSON object"));
  }
  if (doc.current_location().error() == simdjson::SUCCESS)
    return std::unexpected(base::Error("trailing content after the index"));
  index.buildTable();
  return index;
}

base::Result<std::string> StoreIndex::Serialize() const {
  std::vector<std::pair<std::string_view, storeEntry>> sorted(begin(), end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(2 + sorted.size() * 48);
  out.push_back('{');
  boost::json::serializer sr;
  char buf[256];
  bool first = true;
  for (const auto& [key, entry] : sorted) {
    // A key that is not UTF-8 would make a file no JSON reader accepts.
    if (!simdjson::validate_utf8(key.data(), key.size())) {
      return std::unexpected(
          base::Error(fmt::format("tile key {} is not valid UTF-8", base::Quoted(key))));
    }
    if (!first) out.push_back(',');
    first = false;
    sr.reset(boost::json::string_view(key.data(), key.size()));
    while (!sr.done()) {
      auto piece = sr.read(buf, sizeof buf);
      out.append(piece.data(), piece.size());
    }
    out += ":{\"offset\":";
    char num[16];
    out.append(num, std::to_chars(num, num + sizeof num, entry.Offset).ptr);
    out += ",\"size\":";
    out.append(num, std::to_chars(num, num + sizeof num, entry.Size).ptr);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace orlenta::tiles
