// Obtaining cloudflared: where the executable belongs, and when it is missing
// downloading the release asset for a system, architecture and version from
// the release host or its mirrors, checking its size and SHA-256, unpacking
// it from a .tgz asset, and installing it atomically with progress reports.
//
// An executable is installed only after its SHA-256 matched a trusted
// digest: from the built-in table, or published by the release service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "tunnel/download_progress.h"

namespace orlenta::config {
struct DeploySettings;
}

namespace orlenta::tunnel {

class Manager;

inline constexpr std::string_view kCloudflaredVersion = "2026.3.0";

// Where releases live. The addresses come from the deployment settings.
struct ReleaseSources {
  // An asset is at DownloadBase + "/" + version + "/" + asset name.
  std::string DownloadBase;
  // A release is described at APIBase + "/tags/" + version (one path segment).
  std::string APIBase;
  // Proxy prefixes, each ending in "/"; a proxied address is the prefix
  // followed by the whole release address.
  std::vector<std::string> Mirrors;
};

// "386" for "386", "amd64" for anything else.
std::string NormalizeArch(std::string_view arch);

// Time limits of one download attempt.
struct DownloadLimits {
  std::chrono::milliseconds Connect{std::chrono::seconds(15)};
  std::chrono::milliseconds ResponseHeader{std::chrono::seconds(30)};
  std::chrono::milliseconds Total{std::chrono::seconds(600)};  // including the body
  std::int64_t MaxBytes = std::int64_t{1} << 30;               // the body may not exceed this
};

struct AcquireOptions {
  ReleaseSources Sources;
  // Raised: the download is abandoned (an error of kind Cancelled) and
  // nothing is installed.
  const base::StopSignal* Stop = nullptr;
  DownloadLimits Limits;
};

// The release places named by the deployment settings.
ReleaseSources ReleaseSourcesFrom(const config::DeploySettings& settings);

// The system and architecture this build asks for: the host's on Linux and
// macOS ("linux", "darwin"; "amd64", "arm64", "386"); "windows", "amd64" on
// Windows.
struct Platform {
  std::string System;
  std::string Arch;
};
Platform AcquisitionPlatform();

// "cloudflared.exe" for "windows", else "cloudflared".
std::string CloudflaredBinaryName(std::string_view system);

// <folder of the executable>/bin/<system>/<binary name>; "./bin/..." with a
// warning on standard error when the executable's path is unknown.
std::string DefaultCloudflaredPath(std::string_view system);

// True when the path can be stat'ed; any failure counts as absent.
bool FileExists(const std::filesystem::path& path);

// Succeeds at once when `target` exists (it is never checked or replaced);
// otherwise downloads, verifies and installs the asset. Runs on the caller's
// thread and calls `report` there.
base::Status EnsureCloudflared(const std::filesystem::path& target, std::string_view system,
                               std::string_view arch, std::string_view version,
                               const AcquireOptions& options, const ProgressCallback& report);

// The manager's binary path (the default path, stored in the manager, when
// it has none), made sure of with EnsureCloudflared for this build's
// platform and kCloudflaredVersion. Manager::EnsureBinary(settings, progress) does
// the same with the release places of the deployment settings and no way
// to cancel; callers that must be able to stop pass their own options here.
base::Status EnsureBinary(Manager& manager, const AcquireOptions& options,
                          const ProgressCallback& report);

}  // namespace orlenta::tunnel
