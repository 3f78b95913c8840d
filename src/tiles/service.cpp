/*
 * Answers tile lookups from two stores, an overlay asked first and a base behind it. The loaders
 * open and check a store before taking the lock, then swap it in; lookups copy the shared pointers
 * under the shared lock and work without it, so a swap does not pull a store from under them.
 * Single tiles come from one store or the other, while summaries join both. The rest turns figures
 * into JSON and picks content types.
 */
#include "tiles/service.h"

#include <mutex>

#include "base/text.h"
#include "tiles/key_check.h"
#include "platform/files.h"

namespace orlenta::tiles {

std::unique_ptr<Service> NewService() { return std::make_unique<Service>(); }

tiles::Stats statsOfStore(const Store& store) {
  return tiles::Stats{store.Count(), store.DataSize(), store.Maps()};
}

namespace {
// The store at `path`, open and deciphering with `key`.
base::Result<std::shared_ptr<Store>> openChecked(const std::filesystem::path& path,
                                                 const StoreKey& key) {
  auto store = Store::OpenStore(path, key);
  if (!store) return store;
  // A store that fails the key check is closed again here, and the loaders then leave the store in
  // use as it is.
  if (auto checked = CheckStoreKey(**store); !checked) {
    (void)(*store)->Close();
    return std::unexpected(std::move(checked.error()));
  }
  return store;
}
}  // namespace

base::Status Service::LoadBase(const std::filesystem::path& path, const StoreKey& key) {
  auto store = openChecked(path, key);
  if (!store) return base::Propagate(store);
  // The store replaced is not closed: a lookup that took it before the swap
  // finishes on it, and it closes with its last holder.
  tiles::Stats stats = statsOfStore(**store);
  // The counting is already done, so the lock covers the swap alone. Store and figures change
  // together, so a reader under the lock sees a matching pair.
  std::unique_lock lock(mu_);
  base_ = std::move(*store);
  stats_ = std::move(stats);
  return base::Ok();
}

base::Status Service::LoadOverlay(const std::filesystem::path& path, const StoreKey& key) {
  auto store = openChecked(path, key);
  if (!store) return base::Propagate(store);
  SetOverlay(std::move(*store));
  return base::Ok();
}

// A null store takes the overlay away, and lookups then go to the base alone.
void Service::SetOverlay(std::shared_ptr<Store> store) {
  std::unique_lock lock(mu_);
  overlay_ = std::move(store);
}

std::shared_ptr<Store> Service::Base() const {
  std::shared_lock lock(mu_);
  return base_;
}

std::shared_ptr<Store> Service::Overlay() const {
  std::shared_lock lock(mu_);
  return overlay_;
}

std::optional<Bytes> Service::Get(std::string_view key) const {
  const auto [base, overlay] = stores();
  if (overlay) {
    if (auto tile = overlay->Get(key)) return tile;
  }
  if (base) return base->Get(key);
  return std::nullopt;
}

bool Service::GetInto(std::string_view key, base::ByteBuffer& out) const {
  const auto [base, overlay] = stores();
  return (overlay && overlay->GetInto(key, out)) || (base && base->GetInto(key, out));
}

namespace {
// The overlay's answer to `ask`, or else the base's.
template <class Ask>
std::optional<TileTag> overlayFirst(
    const std::pair<std::shared_ptr<Store>, std::shared_ptr<Store>>& stores, const Ask& ask) {
  const auto& [base, overlay] = stores;
  if (overlay) {
    if (auto tag = ask(*overlay)) return tag;
  }
  if (base) return ask(*base);
  return std::nullopt;
}
}  // namespace

std::optional<TileTag> Service::GetTagged(std::string_view key, base::ByteBuffer& out) const {
  // The temporary pair lives until this call is over, so both stores are held while the lambda
  // runs.
  return overlayFirst(stores(), [&](const Store& store) { return store.GetTagged(key, out); });
}

std::optional<TileTag> Service::Tag(std::string_view key, base::ByteBuffer& scratch) const {
  return overlayFirst(stores(), [&](const Store& store) { return store.Tag(key, scratch); });
}

std::optional<HeldTile> Service::Hold(std::string_view key) const {
  const auto [base, overlay] = stores();
  for (const auto& store : {overlay, base}) {
    if (!store) continue;
    // The result carries its store along, which keeps that store alive after the service has
    // swapped it out.
    if (auto tile = store->Locate(key)) return HeldTile{store, std::move(*tile)};
  }
  return std::nullopt;
}

// Takes both pointers under one lock: calling Base() and Overlay() in turn could straddle a Close
// or a load and mix two states.
std::pair<std::shared_ptr<Store>, std::shared_ptr<Store>> Service::stores() const {
  std::shared_lock lock(mu_);
  return {base_, overlay_};
}

namespace {
std::optional<MapSummary> summaryIn(const std::shared_ptr<Store>& store, std::string_view map) {
  if (!store) return std::nullopt;
  // Keeps the snapshot alive while `it` points into it; the summary itself is copied out on
  // return.
  const auto summaries = store->Summaries();
  const auto it = summaries->find(map);
  if (it == summaries->end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<MapSummary> Service::Summary(std::string_view map) const {
  const auto [base, overlay] = stores();
  return Join(summaryIn(base, map), summaryIn(overlay, map));
}

namespace {
// `into` with every summary of `summaries` joined in.
void joinSummaries(MapSummaries& into, const MapSummaries& summaries) {
  for (const auto& [name, summary] : summaries) {
    const auto it = into.find(name);
    // The result is dereferenced unchecked, so Join must give a value whenever one side has one. A
    // name not yet in `into` is joined with nothing.
    into.insert_or_assign(
        name, *Join(it == into.end() ? std::nullopt : std::optional(it->second), summary));
  }
}

// The overlay's figures of `figures`, one generation of the store at `path`.
tiles::OverlayInfo overlayInfoOf(const StoreFigures& figures, const std::filesystem::path& path) {
  tiles::OverlayInfo info;
  info.Total = figures.Count;
  // Enabled means having tiles: an overlay that is open but empty reports false.
  info.Enabled = info.Total > 0;
  info.Size = figures.DataSize;
  // Listed once per generation of the overlay: the page asks after every change.
  info.Maps = figures.Listing->KeyCounts();
  info.DataDir = platform::Utf8Path(path.parent_path());
  return info;
}
}  // namespace

MapSummaries Service::Summaries() const {
  const auto [base, overlay] = stores();
  MapSummaries joined;
  for (const auto& store : {base, overlay}) {
    if (!store) continue;
    // Held for the walk: a writer may install the next generation meanwhile.
    const std::shared_ptr<const MapSummaries> summaries = store->Summaries();
    joinSummaries(joined, *summaries);
  }
  return joined;
}

tiles::Stats Service::Stats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

tiles::OverlayInfo Service::OverlayInfo() const {
  const std::shared_ptr<Store> overlay = Overlay();
  if (!overlay) return {};
  return overlayInfoOf(overlay->Figures(), overlay->Path());
}

MapsOverview Service::Overview() const {
  const auto [base, overlay] = stores();
  MapsOverview overview{.Base = Stats(), .Overlay = {}, .Summaries = {}};
  if (base) {
    const std::shared_ptr<const MapSummaries> summaries = base->Summaries();
    joinSummaries(overview.Summaries, *summaries);
  }
  if (overlay) {
    // One Figures() result serves both the totals and the summaries, so they describe the same
    // generation even if a writer installs another meanwhile.
    const StoreFigures figures = overlay->Figures();
    overview.Overlay = overlayInfoOf(figures, overlay->Path());
    joinSummaries(overview.Summaries, *figures.Summaries);
  }
  return overview;
}

// Takes both stores out under the lock and closes them outside it, so lookups need not wait for
// the closing and find no store from then on. Unlike a swap, this closes stores that others may
// still hold. A second call finds nulls and succeeds.
base::Status Service::Close() {
  std::shared_ptr<Store> base, overlay;
  {
    std::unique_lock lock(mu_);
    base = std::exchange(base_, nullptr);
    overlay = std::exchange(overlay_, nullptr);
  }
  std::string joined;
  for (const auto& store : {overlay, base}) {
    if (!store) continue;
    // A failure does not keep the other store from being closed; two error texts are joined by a
    // newline, the overlay's first.
    if (auto s = store->Close(); !s) {
      if (!joined.empty()) joined += '\n';
      joined += s.error().text();
    }
  }
  if (!joined.empty()) return base::Fail(std::move(joined));
  return base::Ok();
}

// Goes by the extension alone, ignoring case: a name ending in .JPG gives image/jpeg, and an
// unlisted extension gives the generic type.
std::string_view ContentType(std::string_view path) {
  const std::string_view ext = base::ExtensionOf(path);
  const auto is = [ext](std::string_view known) { return base::EqualsIgnoreCase(ext, known); };
  if (is(".jpg") || is(".jpeg")) return "image/jpeg";
  if (is(".png")) return "image/png";
  if (is(".webp")) return "image/webp";
  return "application/octet-stream";
}

namespace {
// The map iterates in name order and the JSON object keeps insertion order, so equal counts give
// equal text.
boost::json::object mapsToJson(const std::map<std::string, std::int64_t>& maps) {
  boost::json::object object;
  for (const auto& [name, count] : maps) object[name] = count;
  return object;
}
}  // namespace

boost::json::value ToJson(const Stats& stats) {
  boost::json::object object;
  object["total"] = stats.Total;
  object["size"] = stats.Size;
  object["maps"] = mapsToJson(stats.Maps);
  return object;
}

boost::json::value ToJson(const OverlayInfo& info) {
  boost::json::object object;
  object["enabled"] = info.Enabled;
  object["total"] = info.Total;
  object["size"] = info.Size;
  // Null tells a missing list apart from an empty one, which becomes an empty object.
  if (info.Maps) {
    object["maps"] = mapsToJson(*info.Maps);
  } else {
    object["maps"] = nullptr;
  }
  object["dataDir"] = info.DataDir;
  return object;
}

}  // namespace orlenta::tiles
