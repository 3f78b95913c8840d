// The events the application sends to its page, by name: the one table of
// them. The page's frontend/src/api.ts declares each with its payload, and
// its contract test holds the two lists against each other.
#pragma once

#include <string_view>

namespace orlenta::app {

inline constexpr std::string_view kLogNewEvent = "log:new";
inline constexpr std::string_view kStatusChangeEvent = "status:change";
inline constexpr std::string_view kTilesLoadedEvent = "tiles:loaded";
inline constexpr std::string_view kTilesChangedEvent = "tiles:changed";
inline constexpr std::string_view kDownloadProgressEvent = "download:progress";
inline constexpr std::string_view kImportProgressEvent = "import:progress";
inline constexpr std::string_view kRemoteProgressEvent = "remote:progress";
inline constexpr std::string_view kTrafficSampleEvent = "traffic:sample";

}  // namespace orlenta::app
