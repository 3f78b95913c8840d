// The download loop behind EnsureCloudflared, for the tests that drive it
// with sources of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/download.h"
#include "tunnel/download_sources_internal.h"

namespace orlenta::tunnel {

// Tries the sources in order until one installs `target`; fails with
// "所有下载源均失败：" and one line per source.
base::Status downloadTo(const std::filesystem::path& target, std::string_view system,
                        std::int64_t minSize, const ExpectedDigest& expected,
                        const ProgressCallback& report, const std::vector<downloadSource>& sources,
                        const AcquireOptions& options);

}  // namespace orlenta::tunnel
