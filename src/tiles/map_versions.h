// Each map's version: a short text that changes whenever a tile the map
// serves changes, and only then, so that an address carrying it names one
// set of bytes for good and may be kept by any cache without asking again.
//
// The version is equal on every replica serving the same store files and
// across restarts, and costs no tile reads for a store that does not
// change: the base store's part comes from the map's index entries (keys,
// offsets, sizes, identical for identical files), the overlay's part from
// its keys and its tiles' tags (tile_tag.h), which a write hands over as it
// writes and which are otherwise read once per tile and store generation.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "tiles/service.h"

namespace orlenta::tiles {

// 12 lower-case hex digits.
using MapVersion = std::array<char, 12>;
inline std::string_view View(const MapVersion& version) { return {version.data(), version.size()}; }

// The versions of the maps a service holds, computed on a thread of its own
// (at background priority) for each new generation of its stores; a request
// only looks them up. Until the versions of the stores installed now are
// ready, every map has none.
class MapVersions {
 public:
  explicit MapVersions(std::shared_ptr<const Service> service);
  // Stops the computation and waits for its thread.
  ~MapVersions();
  MapVersions(const MapVersions&) = delete;
  MapVersions& operator=(const MapVersions&) = delete;

  // The version of `map` for the stores installed now, or nullopt while it
  // is being computed or when neither store holds a tile of the map. Takes
  // a few shared locks briefly; never reads a tile.
  std::optional<MapVersion> Current(std::string_view map) const;

  // Waits until the versions of the stores installed now are ready, or
  // until `timeout` has passed; whether they are.
  bool WaitUntilReady(std::chrono::milliseconds timeout) const;

 private:
  // The generations of both stores a set of versions was computed for: a
  // store installs new summaries with each generation, and holding them
  // keeps their address from being reused by a later one.
  struct Generations {
    std::shared_ptr<const Store> Base, Overlay;
    std::shared_ptr<const MapSummaries> BaseKeys, OverlayKeys;
    friend bool operator==(const Generations&, const Generations&) = default;
  };
  struct Digest {
    std::uint64_t High = 0, Low = 0;
  };
  using Digests = std::map<std::string, Digest, std::less<>>;
  struct Computed {
    Generations Of;
    Digests Base, Overlay;  // each store's part, by map
    std::map<std::string, MapVersion, std::less<>> Versions;
  };

  Generations generationsNow() const;
  void run(std::stop_token stop);
  // The versions for `now`, reusing the part of a store whose generation
  // `previous` already covers; nullopt when stopped on the way.
  std::optional<Computed> compute(const Generations& now, const Computed* previous,
                                  const std::stop_token& stop) const;

  const std::shared_ptr<const Service> service_;
  mutable std::mutex mu_;  // guards computed_ and wanted_
  mutable std::condition_variable_any changed_;
  std::shared_ptr<const Computed> computed_;
  mutable bool wanted_ = true;  // a request saw stores newer than computed_
  std::jthread worker_;         // last: starts once the rest is built
};

}  // namespace orlenta::tiles
