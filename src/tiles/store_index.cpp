#include "tiles/store_index.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <boost/json/serializer.hpp>
#include <simdjson.h>

#include "base/quote.h"

namespace orlenta::tiles {
namespace {

constexpr std::size_t kChunkSize = 1 << 20;

base::Error jsonError(simdjson::error_code code) {
  return base::Error(simdjson::error_message(code));
}

// One index entry's value: an object whose "offset" and "size" are unsigned
// 32-bit integers (null reads as 0); anything else in it is ignored.
base::Result<StoreEntry> parseEntry(simdjson::ondemand::value value, std::string_view key) {
  simdjson::ondemand::json_type type;
  if (auto err = value.type().get(type)) return std::unexpected(jsonError(err));
  if (type == simdjson::ondemand::json_type::null) {
    bool is_null = false;
    if (auto err = value.is_null().get(is_null)) return std::unexpected(jsonError(err));
    return StoreEntry{};
  }
  if (type != simdjson::ondemand::json_type::object) {
    return std::unexpected(base::Error(fmt::format("entry {} is not an object", key)));
  }
  simdjson::ondemand::object object;
  if (auto err = value.get_object().get(object)) return std::unexpected(jsonError(err));
  StoreEntry entry;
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

// A JSON number that is a plain unsigned 32-bit integer: digits only, no
// leading zero, no fraction or exponent. Leaves `p` after the digits.
bool readUint32(const char*& p, const char* end, std::uint32_t& value) {
  const char* start = p;
  std::uint64_t number = 0;
  while (p < end && *p >= '0' && *p <= '9' && p - start < 11) {
    number = number * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  if (p == start || (*start == '0' && p - start > 1)) return false;
  if (number > std::numeric_limits<std::uint32_t>::max()) return false;
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) return false;
  value = static_cast<std::uint32_t>(number);
  return true;
}

bool consume(const char*& p, const char* end, std::string_view literal) {
  if (static_cast<std::size_t>(end - p) < literal.size() ||
      std::memcmp(p, literal.data(), literal.size()) != 0) {
    return false;
  }
  p += literal.size();
  return true;
}

}  // namespace

bool StoreIndex::ParseWriterForm(std::string_view text, StoreIndex& index) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  const char* p = text.data();
  const char* const end = p + text.size();
  if (!consume(p, end, "{")) return false;
  // Every entry opens one brace: an upper bound of the count that sizes the
  // table once.
  index.map_.reserve(static_cast<std::size_t>(std::count(p, end, '{')));
  if (consume(p, end, "}")) return p == end;
  while (true) {
    if (!consume(p, end, "\"")) return false;
    const char* const key_start = p;
    while (p < end && *p != '"') {
      // Escapes and raw control characters are the general parser's business.
      if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
      ++p;
    }
    if (p == end) return false;
    const std::string_view key(key_start, static_cast<std::size_t>(p - key_start));
    ++p;
    StoreEntry entry;
    if (!consume(p, end, ":{\"offset\":") || !readUint32(p, end, entry.Offset) ||
        !consume(p, end, ",\"size\":") || !readUint32(p, end, entry.Size) ||
        !consume(p, end, "}")) {
      return false;
    }
    index.Set(key, entry);
    if (consume(p, end, ",")) continue;
    return consume(p, end, "}") && p == end;
  }
}

std::string_view StoreIndex::intern(std::string_view key) {
  if (key.size() > free_left_) {
    const std::size_t size = std::max(kChunkSize, key.size());
    std::shared_ptr<char[]> chunk(new char[size]);
    free_ = chunk.get();
    free_left_ = size;
    chunks_.push_back(std::move(chunk));
  }
  if (!key.empty()) std::memcpy(free_, key.data(), key.size());
  std::string_view stored(free_, key.size());
  free_ += key.size();
  free_left_ -= key.size();
  return stored;
}

void StoreIndex::Set(std::string_view key, StoreEntry entry) {
  // Intern first so the key is hashed once; a key already present gives its
  // copy back (it is the newest allocation, unless a chunk was just started).
  char* const mark = free_;
  const std::size_t left = free_left_;
  const std::size_t chunks = chunks_.size();
  auto [it, inserted] = map_.try_emplace(intern(key), entry);
  if (!inserted) {
    it->second = entry;
    if (chunks_.size() == chunks) {
      free_ = mark;
      free_left_ = left;
    }
  }
}

base::Result<StoreIndex> StoreIndex::Parse(std::string_view json_padded, std::size_t length) {
  // What the writer produces is read without the general parser's
  // structural pass, which would cost four bytes per JSON token on top of
  // the text; any other text (white space, escapes, extra members, errors)
  // goes through the general parser from the start.
  {
    StoreIndex index;
    if (ParseWriterForm(json_padded.substr(0, length), index)) return index;
  }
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
    // Sizing the table once avoids rehashing a million keys several times.
    std::size_t fields = 0;
    if (auto err = object.count_fields().get(fields)) return std::unexpected(jsonError(err));
    index.map_.reserve(fields);
    for (auto field_result : object) {
      simdjson::ondemand::field field;
      if (auto err = std::move(field_result).get(field)) return std::unexpected(jsonError(err));
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return std::unexpected(jsonError(err));
      auto entry = parseEntry(field.value(), key);
      if (!entry) return base::Propagate(entry);
      index.Set(key, *entry);
    }
  } else {
    return std::unexpected(base::Error("the index is not a JSON object"));
  }
  if (doc.current_location().error() == simdjson::SUCCESS)
    return std::unexpected(base::Error("trailing content after the index"));
  return index;
}

base::Result<std::string> StoreIndex::Serialize() const {
  std::vector<std::pair<std::string_view, StoreEntry>> sorted(map_.begin(), map_.end());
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
