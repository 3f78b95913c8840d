// The remote version record: per tile key, the ETag the remote tile server
// gave when the local copy was last known to match it. Reading, the exact
// file text, and replacing the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orlenta::tiles {

struct RemoteTile {
  std::string ETag;       // the ETag header exactly as received
  std::int64_t Size = 0;  // declared length of that response, -1 when none
  bool operator==(const RemoteTile&) const = default;
};

struct RemoteState {
  std::string BaseURL;    // the base address the tags hold for (credential-free form)
  std::string CheckedAt;  // local time of the last change, RFC 3339
  // Ascending byte order of keys; looked up without copying the key.
  std::map<std::string, RemoteTile, std::less<>> Tiles;
};

// A missing file is an empty record; an unreadable or malformed one is an
// error, and nothing of it is returned.
base::Result<RemoteState> loadRemoteState(const std::filesystem::path& path);

// The file text: two-space indentation, members in order, tiles in key order,
// no newline after the closing brace.
std::string FormatRemoteState(const RemoteState& state);

// Replaces the record file with `text` through a temporary file in the same
// folder, so a reader never sees a half-written record.
base::Status WriteRemoteStateFile(const std::filesystem::path& path, std::string_view text);

}  // namespace orlenta::tiles
