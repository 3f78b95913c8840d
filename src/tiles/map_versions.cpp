#include "tiles/map_versions.h"

#include <algorithm>
#include <vector>

#include <xxhash.h>

#include "base/background_priority.h"
#include "base/byte_buffer.h"

namespace orlenta::tiles {
namespace {

// How often the worker looks for a new store generation by itself, besides
// being woken by a request that saw one.
constexpr std::chrono::milliseconds kLookAgain{250};

void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

// One streaming XXH3-128 over the records of one map.
class MapHasher {
 public:
  MapHasher() : state_(XXH3_createState()) { XXH3_128bits_reset(state_); }
  ~MapHasher() { XXH3_freeState(state_); }
  MapHasher(const MapHasher&) = delete;
  MapHasher& operator=(const MapHasher&) = delete;

  void Add(std::string_view bytes) { XXH3_128bits_update(state_, bytes.data(), bytes.size()); }
  std::pair<std::uint64_t, std::uint64_t> Finish() const {
    const XXH128_hash_t hash = XXH3_128bits_digest(state_);
    return {hash.high64, hash.low64};
  }

 private:
  XXH3_state_t* state_;
};

// The store's entries grouped by map and ordered by key, so that equal
// indexes give equal sequences whatever order their files list them in.
std::map<std::string, std::vector<std::pair<std::string, storeEntry>>, std::less<>> entriesByMap(
    const Store& store) {
  std::map<std::string, std::vector<std::pair<std::string, storeEntry>>, std::less<>> maps;
  for (auto& [key, entry] : store.Entries()) {
    const std::string_view map = mapNameOf(key);
    if (!map.empty()) maps[std::string(map)].emplace_back(key, entry);
  }
  for (auto& [map, entries] : maps) {
    std::ranges::sort(entries, {}, &std::pair<std::string, storeEntry>::first);
  }
  return maps;
}

template <class Record>
std::pair<std::uint64_t, std::uint64_t> hashOf(
    const std::vector<std::pair<std::string, storeEntry>>& entries, const Record& record) {
  MapHasher hasher;
  std::string bytes;
  for (const auto& [key, entry] : entries) {
    bytes.assign(key);
    bytes += '\0';
    record(key, entry, bytes);
    hasher.Add(bytes);
  }
  return hasher.Finish();
}

}  // namespace

MapVersions::MapVersions(std::shared_ptr<const Service> service)
    : service_(std::move(service)), worker_([this](std::stop_token stop) { run(stop); }) {}

MapVersions::~MapVersions() {
  worker_.request_stop();
  worker_.join();
}

MapVersions::Generations MapVersions::generationsNow() const {
  Generations now;
  now.Base = service_->Base();
  now.Overlay = service_->Overlay();
  if (now.Base) now.BaseKeys = now.Base->Summaries();
  if (now.Overlay) now.OverlayKeys = now.Overlay->Summaries();
  return now;
}

std::optional<MapVersion> MapVersions::Current(std::string_view map) const {
  const Generations now = generationsNow();
  std::lock_guard lock(mu_);
  if (!computed_ || !(computed_->Of == now)) {
    if (!wanted_) {
      wanted_ = true;
      changed_.notify_all();
    }
    return std::nullopt;
  }
  const auto it = computed_->Versions.find(map);
  if (it == computed_->Versions.end()) return std::nullopt;
  return it->second;
}

bool MapVersions::WaitUntilReady(std::chrono::milliseconds timeout) const {
  const Generations now = generationsNow();
  std::unique_lock lock(mu_);
  wanted_ = true;
  changed_.notify_all();
  return changed_.wait_for(lock, timeout, [&] { return computed_ && computed_->Of == now; });
}

void MapVersions::run(std::stop_token stop) {
  // Reading the overlay's tiles for their tags must not take the processor
  // from serving them.
  base::LowerThisThreadPriority(base::kBackgroundNiceSteps);
  while (!stop.stop_requested()) {
    std::shared_ptr<const Computed> previous;
    {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, stop, kLookAgain, [this] { return wanted_; });
      wanted_ = false;
      previous = computed_;
    }
    const Generations now = generationsNow();
    if (previous && previous->Of == now) continue;
    auto next = compute(now, previous.get(), stop);
    // A store that changed meanwhile may have mixed two generations in:
    // start again with the newer one.
    if (!next || !(generationsNow() == now)) continue;
    std::lock_guard lock(mu_);
    computed_ = std::make_shared<const Computed>(std::move(*next));
    changed_.notify_all();
  }
}

std::optional<MapVersions::Computed> MapVersions::compute(const Generations& now,
                                                          const Computed* previous,
                                                          const std::stop_token& stop) const {
  Computed next;
  next.Of = now;
  if (previous && previous->Of.Base == now.Base && previous->Of.BaseKeys == now.BaseKeys) {
    next.Base = previous->Base;
  } else if (now.Base) {
    // Where each tile lies and how long it is: identical files, identical
    // parts, without reading a tile.
    for (const auto& [map, entries] : entriesByMap(*now.Base)) {
      const auto [high, low] =
          hashOf(entries, [](std::string_view, const storeEntry& entry, std::string& bytes) {
            appendLittleEndian(bytes, entry.Offset, 4);
            appendLittleEndian(bytes, entry.Size, 4);
          });
      next.Base.emplace(map, Digest{high, low});
    }
  }
  if (previous && previous->Of.Overlay == now.Overlay &&
      previous->Of.OverlayKeys == now.OverlayKeys) {
    next.Overlay = previous->Overlay;
  } else if (now.Overlay) {
    // The overlay is written at run time, at other offsets on each replica:
    // its tiles count by their tags, known once per tile and generation.
    base::ByteBuffer scratch;
    for (const auto& [map, entries] : entriesByMap(*now.Overlay)) {
      if (stop.stop_requested()) return std::nullopt;
      const auto [high, low] =
          hashOf(entries, [&](std::string_view key, const storeEntry&, std::string& bytes) {
            const TileTag tag = now.Overlay->Tag(key, scratch).value_or(TileTag{});
            appendLittleEndian(bytes, tag.High, 8);
            appendLittleEndian(bytes, tag.Low, 8);
          });
      next.Overlay.emplace(map, Digest{high, low});
    }
  }

  // A map's version joins both parts; a part it lacks counts as all zero.
  std::map<std::string_view, std::pair<Digest, Digest>> parts;
  for (const auto& [map, digest] : next.Base) parts[map].first = digest;
  for (const auto& [map, digest] : next.Overlay) parts[map].second = digest;
  for (const auto& [map, both] : parts) {
    std::string bytes;
    for (const Digest& digest : {both.first, both.second}) {
      appendLittleEndian(bytes, digest.High, 8);
      appendLittleEndian(bytes, digest.Low, 8);
    }
    const TagHex hex =
        HexOf(TagOf({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    MapVersion version;
    std::copy_n(hex.begin(), version.size(), version.begin());
    next.Versions.emplace(std::string(map), version);
  }
  return next;
}

}  // namespace orlenta::tiles
