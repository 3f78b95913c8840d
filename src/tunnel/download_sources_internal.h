// Inside the tunnel library (its tests and the packaging check use it too):
// where a cloudflared release asset comes from and which digest it must have:
// asset names per system and architecture, the release address and its
// mirrors, the built-in digest table and the release description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "tunnel/download.h"

namespace orlenta::tunnel {

// One place to download from.
struct downloadSource {
  std::string url;    // full address
  std::string asset;  // release asset name, the same for every source of one download
};

// The digest an asset must match, and what it is the digest of. The built-in
// digests of archive assets are those the cloudflared project publishes: of
// the executable inside the archive, not of the archive.
struct ExpectedDigest {
  std::string Hex;  // 64 hexadecimal digits
  bool OfUnpackedBinary = false;
};

// The architecture in the asset name for a system and the architecture asked.
base::Result<std::string> assetArch(std::string_view system, std::string_view arch);

// "cloudflared-darwin-<a>.tgz", "cloudflared-windows-<a>.exe",
// "cloudflared-linux-<a>"; empty for any other system.
std::string assetName(std::string_view system, std::string_view assetArchitecture);

// The release address first, then one source per mirror in order; empty when
// no asset exists for the system and architecture.
std::vector<downloadSource> buildSources(std::string_view system, std::string_view arch,
                                         std::string_view version, const ReleaseSources& where);

// The built-in digest of "<version>/<asset>", or nullptr.
const ExpectedDigest* TableDigest(std::string_view version, std::string_view asset);

// From the built-in table when it has the asset (no network access),
// otherwise from the release description.
base::Result<ExpectedDigest> expectedSHA256(std::string_view system, std::string_view arch,
                                            std::string_view version, const ReleaseSources& where,
                                            const base::StopSignal* stop = nullptr);

// The SHA-256 the release description publishes for `asset`, lower case.
base::Result<std::string> fetchRemoteSHA256(std::string_view version, std::string_view asset,
                                            std::string_view apiBase,
                                            const base::StopSignal* stop = nullptr);

}  // namespace orlenta::tunnel
