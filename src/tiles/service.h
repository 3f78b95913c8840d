// The tile service: the base store and the overlay store behind one look-up,
// overlay first, plus the statistics the page shows.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "tiles/store.h"

namespace orlenta::tiles {

// Statistics of one store.
struct Stats {
  std::int64_t Total = 0;                    // index entries
  std::int64_t Size = 0;                     // data section length
  std::map<std::string, std::int64_t> Maps;  // map name -> tile count
};

// What the page shows of the overlay.
struct OverlayInfo {
  bool Enabled = false;  // the overlay holds at least one tile
  std::int64_t Total = 0;
  std::int64_t Size = 0;
  std::optional<std::map<std::string, std::int64_t>> Maps;  // absent without an overlay store
  std::string DataDir;  // folder of the overlay file; empty without an overlay store
};

// What the preview lists: the base statistics, the overlay's figures and
// the summaries of both stores, the overlay's taken from one generation.
struct MapsOverview {
  tiles::Stats Base;
  tiles::OverlayInfo Overlay;
  MapSummaries Summaries;  // both stores joined
};

// A tile held open in the store generation that holds it (Service::Hold).
struct HeldTile {
  std::shared_ptr<const Store> Owner;
  Store::Located Tile;
};

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens and installs the base store; the one it replaces closes with its
  // last holder, so lookups in progress never fail. Both loads refuse a
  // store whose tiles the key does not decipher (key_check.h); the store
  // installed before then stays.
  base::Status LoadBase(const std::filesystem::path& path, const StoreKey& key);
  base::Status LoadOverlay(const std::filesystem::path& path, const StoreKey& key);
  // Installs an open store as the overlay; the previous one is not closed
  // (other holders may still use it).
  void SetOverlay(std::shared_ptr<Store> store);

  std::shared_ptr<Store> Base() const;
  std::shared_ptr<Store> Overlay() const;

  // Overlay first, then base.
  std::optional<Bytes> Get(std::string_view key) const;
  // The same into `out` (its contents unspecified when false).
  bool GetInto(std::string_view key, base::ByteBuffer& out) const;
  // GetInto, and the tag of the tile read.
  std::optional<TileTag> GetTagged(std::string_view key, base::ByteBuffer& out) const;
  // The tile Get would give, overlay first, held open without reading it.
  std::optional<HeldTile> Hold(std::string_view key) const;
  // The tag of the tile Get would give, overlay first (see Store::Tag).
  std::optional<TileTag> Tag(std::string_view key, base::ByteBuffer& scratch) const;

  // What both stores' keys of `map` cover (map_summary.h), or nullopt when
  // neither holds a tile of it. Each store summarises its keys when a new
  // generation of it is installed, so this is cheap.
  std::optional<MapSummary> Summary(std::string_view map) const;
  // The same for every map.
  MapSummaries Summaries() const;

  // The base store's figures as they stood when it was installed.
  tiles::Stats Stats() const;
  // Read from one generation of the overlay.
  tiles::OverlayInfo OverlayInfo() const;
  MapsOverview Overview() const;

  // Detaches both stores and closes them, overlay first; failures are joined
  // by a line break.
  base::Status Close();

 private:
  // (base, overlay) as installed now.
  std::pair<std::shared_ptr<Store>, std::shared_ptr<Store>> stores() const;

  mutable std::shared_mutex mu_;  // guards base_, overlay_, stats_
  std::shared_ptr<Store> base_;
  std::shared_ptr<Store> overlay_;
  tiles::Stats stats_;
};

std::unique_ptr<Service> NewService();

tiles::Stats statsOfStore(const Store& store);

// MIME type by the path's extension: jpg/jpeg, png, webp, else octet-stream.
std::string_view ContentType(std::string_view path);

// {"total","size","maps"}.
boost::json::value ToJson(const Stats& stats);
// {"enabled","total","size","maps","dataDir"}.
boost::json::value ToJson(const OverlayInfo& info);

}  // namespace orlenta::tiles
