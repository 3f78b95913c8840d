#include "tiles/tile_handler.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/entity_tag.h"
#include "base/text.h"
#include "tiles/tile_body.h"
#include "tiles/tile_json.h"

namespace orlenta::tiles {
namespace {

void appendETag(std::string& fields, const TagHex& hex) {
  fields.append("ETag: \"");
  fields.append(View(hex));
  fields.append("\"\r\n");
}

// One "Vary" line naming `names`, or nothing without any.
std::string varyLine(const std::vector<std::string_view>& names) {
  if (names.empty()) return {};
  std::string line = "Vary: ";
  for (const std::string_view name : names) {
    if (line.size() > 6) line += ", ";
    line += name;
  }
  return line + "\r\n";
}

// The header lines of each kind of answer, written once.
struct AnswerLines {
  std::string Tile;
  std::string VersionedTile;
  std::string TileJson;
  std::string Preflight;  // empty without a CorsOrigin
};

// The cross-origin lines of every answer, and its Vary names.
std::string corsLines(const TileFields& fields, std::vector<std::string_view>& vary) {
  if (fields.CorsOrigin.empty()) return {};
  // A cache must not hand one origin's answer to another.
  if (fields.CorsOrigin != "*") vary.push_back("Origin");
  return "Access-Control-Allow-Origin: " + fields.CorsOrigin +
         "\r\nAccess-Control-Expose-Headers: ETag\r\n";
}

std::string cacheControlLine(const std::string& value) {
  return value.empty() ? std::string() : "Cache-Control: " + value + "\r\n";
}

AnswerLines answerLines(const TileFields& fields) {
  std::vector<std::string_view> vary;
  const std::string cors = corsLines(fields, vary);
  AnswerLines lines;
  if (!cors.empty()) {
    lines.Preflight = "Access-Control-Allow-Origin: " + fields.CorsOrigin +
                      "\r\nAccess-Control-Allow-Methods: GET, HEAD\r\n"
                      "Access-Control-Max-Age: 86400\r\n" +
                      varyLine(vary);
  }
  lines.Tile = cacheControlLine(fields.CacheControl) + cors + varyLine(vary);
  lines.VersionedTile = cacheControlLine(fields.VersionedCacheControl) + cors + varyLine(vary);
  // TileJSON names the tiles' current addresses: a client must always ask
  // again. Built from the request, it must also stay out of shared caches,
  // or one client's forged host would reach the next.
  if (fields.PublicURL.empty()) {
    lines.TileJson = "Cache-Control: private, no-cache\r\n";
    vary.insert(vary.end(), {"Host", "X-Forwarded-Host", "X-Forwarded-Proto"});
  } else {
    lines.TileJson = "Cache-Control: no-cache\r\n";
  }
  lines.TileJson += cors + varyLine(vary);
  return lines;
}

// Whether the comma-separated `list` of header names holds `name`.
bool listNames(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (base::EqualsIgnoreCase(base::TrimSpace(list.substr(0, comma)), name)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The map named by "/<map>.json", or empty.
std::string_view tileJsonMap(std::string_view path) {
  constexpr std::string_view kSuffix = ".json";
  if (!path.ends_with(kSuffix) || path.size() <= kSuffix.size() + 1) return {};
  const std::string_view map = path.substr(1, path.size() - kSuffix.size() - 1);
  if (map.find_first_of("/.") != std::string_view::npos) return {};
  return map;
}

// The value of the query's first `name` parameter, as received.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The server hands over canonical paths that start with "/"; "/" itself
// asks for the empty key, which no store holds.
std::string_view keyOf(const base::ServedRequest& request) {
  return request.Path.empty() ? request.Path : request.Path.substr(1);
}

bool isConditional(const base::ServedRequest& request) {
  return !request.IfNoneMatch.empty() && (request.Method == "GET" || request.Method == "HEAD");
}

class TileRoute {
 public:
  TileRoute(std::shared_ptr<const Service> service, const TileFields& fields,
            std::shared_ptr<const MapVersions> versions)
      : service_(std::move(service)),
        versions_(std::move(versions)),
        lines_(answerLines(fields)),
        public_url_(fields.PublicURL) {}

  std::optional<base::HttpReply> operator()(const base::ServedRequest& request,
                                            base::ByteBuffer& body, std::string& fields) const {
    if (request.Method == "OPTIONS" && !request.PreflightMethod.empty() &&
        !lines_.Preflight.empty()) {
      return answerPreflight(request, fields);
    }
    if (const std::string_view map = tileJsonMap(request.Path); !map.empty()) {
      return answerTileJson(map, request, body, fields);
    }
    auto reply = serveTile(request, body, fields);
    fields.append(reply && isCurrentVersion(request) ? lines_.VersionedTile : lines_.Tile);
    return reply;
  }

 private:
  // Of the headers a preflight asks for, only If-None-Match is needed: a
  // page revalidating tiles itself sends it.
  std::optional<base::HttpReply> answerPreflight(const base::ServedRequest& request,
                                                 std::string& fields) const {
    fields.append(lines_.Preflight);
    if (listNames(request.PreflightHeaders, "If-None-Match")) {
      fields.append("Access-Control-Allow-Headers: If-None-Match\r\n");
    }
    return base::HttpReply{204, {}};
  }

  std::optional<base::HttpReply> answerTileJson(std::string_view map,
                                                const base::ServedRequest& request,
                                                base::ByteBuffer& body, std::string& fields) const {
    fields.append(lines_.TileJson);
    const auto summary = service_->Summary(map);
    if (!summary) return std::nullopt;
    const std::string base = public_url_.empty() ? RequestOrigin(request) : public_url_;
    const auto version = versions_ ? versions_->Current(map) : std::nullopt;
    body.Assign(TileJson(map, *summary, base, version ? View(*version) : std::string_view()));
    const TagHex hex = HexOf(TagOf(body.bytes()));
    appendETag(fields, hex);
    if (isConditional(request) && base::IfNoneMatchNames(request.IfNoneMatch, View(hex))) {
      body.Clear();
      return base::HttpReply{304, {}};
    }
    return base::HttpReply{200, "application/json"};
  }

  std::optional<base::HttpReply> serveTile(const base::ServedRequest& request,
                                           base::ByteBuffer& body, std::string& fields) const {
    const std::string_view key = keyOf(request);
    // One look-up: the tag and the bytes come from the same generation.
    const auto held = service_->Hold(key);
    if (!held) return std::nullopt;
    const Store& store = *held->Owner;
    body.Clear();
    std::optional<TileTag> tag;
    if (isConditional(request)) {
      // A revalidation of a tile served before reads nothing: its tag is
      // kept. Otherwise TagFor reads the tile into `body` to hash it, and a
      // changed tile is then answered from there instead of read again.
      tag = store.TagFor(held->Tile, body);
      if (!tag) return std::nullopt;
      const TagHex hex = HexOf(*tag);
      if (base::IfNoneMatchNames(request.IfNoneMatch, View(hex))) {
        body.Clear();
        appendETag(fields, hex);
        return base::HttpReply{304, {}};
      }
    }
    if (held->Tile.Entry.Size > base::kReplyWindow) {
      // Too large to hold per connection: deciphered as the client takes
      // it. Its tag needs the whole tile once per generation; what was read
      // for it goes out first.
      if (!tag) tag = store.TagFor(held->Tile, body);
      if (!tag) return std::nullopt;
      appendETag(fields, HexOf(*tag));
      return base::HttpReply{200, ContentType(key),
                             std::make_shared<TileBody>(held->Owner, held->Tile)};
    }
    if (body.empty()) {
      tag = store.ReadTagged(held->Tile, body);
      // A tile the overlay cannot read is served from the base.
      if (!tag) tag = service_->GetTagged(key, body);
      if (!tag) return std::nullopt;
    }
    appendETag(fields, HexOf(*tag));
    return base::HttpReply{200, ContentType(key)};
  }

  // Whether the request's "v" names its map's version now: its address
  // then stands for these bytes for good.
  bool isCurrentVersion(const base::ServedRequest& request) const {
    if (!versions_) return false;
    const auto asked = queryValue(request.Query, "v");
    if (!asked || asked->empty()) return false;
    const auto version = versions_->Current(mapNameOf(keyOf(request)));
    return version && View(*version) == *asked;
  }

  std::shared_ptr<const Service> service_;
  std::shared_ptr<const MapVersions> versions_;
  AnswerLines lines_;
  std::string public_url_;
};

}  // namespace

std::string RedirectFields(const TileFields& fields) {
  std::vector<std::string_view> vary;
  const std::string cors = corsLines(fields, vary);
  return cacheControlLine(fields.CacheControl) + cors + varyLine(vary);
}

base::HttpHandler TileHandler(std::shared_ptr<const Service> service, const TileFields& fields,
                              std::shared_ptr<const MapVersions> versions) {
  return TileRoute(std::move(service), fields, std::move(versions));
}

}  // namespace orlenta::tiles
