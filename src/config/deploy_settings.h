// Deployment settings: what one distribution fixes for every run, read at
// startup from deploy.yaml beside the executable. Each key can be overridden
// by an environment variable ORLENTA_<KEY in upper case>.
//
// Secrets (data_key, data_iv, default_tunnel_token) have no built-in value
// and never appear in a log or an error text; use Describe (or fmt "{}") to
// show settings. Non-secret settings fall back to the defaults below.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace orlenta::config {

struct DeploySettings {
  std::string DataKey;                    // secret: 32 bytes of text, AES-256 key of both stores
  std::array<std::uint8_t, 16> DataIV{};  // secret: initial counter block (32 hex digits in files)
  std::string DefaultTunnelToken;         // secret
  std::string DefaultPublicHost;
  std::string DefaultViewerURL;
  std::string DefaultRemoteURL;
  // cloudflared release downloads, no trailing slash: an asset is at
  // ReleaseDownloadBase + "/" + version + "/" + asset name.
  std::string ReleaseDownloadBase;
  // cloudflared release descriptions (digests), no trailing slash: a release
  // is described at ReleaseAPIBase + "/tags/" + version.
  std::string ReleaseAPIBase;
  // Download proxy prefixes, each ending in "/"; a proxied address is the
  // prefix followed by the whole release download address.
  std::vector<std::string> DownloadMirrors;
  // Sent as Cache-Control on tile answers (200, 304, 404); empty sends none.
  std::string TileCacheControl;
  // Sent in its place on answers to a tile address carrying its map's
  // current version (as TileJSON lists them), whose bytes never change.
  std::string TileVersionedCacheControl;
  // Sent as Access-Control-Allow-Origin on tile answers: "*", "null" or one
  // origin; empty sends none.
  std::string TileCorsOrigin;

  // Not a setting: the keys of the file that name none (a misspelt
  // "tile_cache_contrl"), in file order, for the entry to report. They
  // change nothing.
  std::vector<std::string> UnknownKeys;
};

// Built-in values of the non-secret settings. The host names under
// example.com are placeholders: a real distribution sets its own.
inline constexpr std::string_view kDefaultPublicHost = "tiles.example.com";
inline constexpr std::string_view kDefaultViewerURL = "https://tiles.example.com/viewer/";
inline constexpr std::string_view kDefaultRemoteURL = "https://tiles.example.com";
inline constexpr std::string_view kDefaultReleaseDownloadBase =
    "https://github.com/cloudflare/cloudflared/releases/download";
inline constexpr std::string_view kDefaultReleaseAPIBase =
    "https://api.github.com/repos/cloudflare/cloudflared/releases";
inline constexpr std::array<std::string_view, 3> kDefaultDownloadMirrors = {
    "https://ghfast.top/", "https://gh-proxy.com/", "https://ghproxy.net/"};
// Caches keep tiles but ask again each time: a change is seen at once, and
// a body crosses only when it changed.
inline constexpr std::string_view kDefaultTileCacheControl = "no-cache";
// A versioned address names one set of bytes for good: keep it for a year.
inline constexpr std::string_view kDefaultTileVersionedCacheControl =
    "public, max-age=31536000, immutable";
inline constexpr std::string_view kDefaultTileCorsOrigin = "*";

// The name of every setting, as written in deploy.yaml.
std::span<const std::string_view> DeploySettingKeys();

// The settings with only the built-in values (no secrets).
DeploySettings DefaultDeploySettings();

// deploy.yaml at `file`, each overridable by ORLENTA_<NAME> from `env` (NAME = upper-case key).
//
// A missing file means built-in values and the environment only. A variable
// that is set replaces the file's value, also when empty; download_mirrors
// from the environment is a comma-separated list ("" means no mirrors). A
// key without a value in the file keeps the built-in value.
//
// Errors: an unreadable file ("读取部署设置文件 <path> 失败：…"), malformed
// YAML or a value of the wrong shape ("解析部署设置文件 <path> 失败：…"), and
// invalid values ("部署设置 <key> 无效（来自 <source>）：…"), which name the
// setting and where it came from but never show a secret's value. A key
// that names no setting is no error (see UnknownKeys). Checked:
// data_key is 32 bytes when given; data_iv is 32 hex digits when given; the
// two are given together; release addresses and mirrors are https:// (plain
// http:// only for a loopback host, as tests use); the tile header values
// hold no line break or other control character, and tile_cors_origin is
// "*", "null" or one http(s) origin.
base::Result<DeploySettings> LoadDeploySettings(const std::filesystem::path& file,
                                                const std::map<std::string, std::string>& env);

// Where an installed package keeps its settings, read when there are none
// beside the executable: /etc/orlenta, or on Windows %ProgramData%\Orlenta
// (its names are not case-sensitive).
std::filesystem::path SystemSettingsDir();

// The deploy.yaml to read: the one beside the executable (in `exe_dir`),
// else the one in `system_dir`, else (neither exists) the one beside the
// executable, which then reads as the built-in values.
std::filesystem::path DeploySettingsFile(
    const std::filesystem::path& exe_dir,
    const std::filesystem::path& system_dir = SystemSettingsDir());

// DeploySettingsFile of the running executable, with the process environment.
base::Result<DeploySettings> LoadDeploySettings();

// The process's ORLENTA_* environment variables.
std::map<std::string, std::string> DeployEnvironment();

// Removes every ORLENTA_* variable from the process environment, so that no
// child process (cloudflared, the web view's helpers) inherits a secret, and
// overwrites them in the block the process started with, so that the
// system shows them to no one (/proc/<pid>/environ).
// The entry calls it once the settings are read, before any thread starts:
// changing the environment is not safe while other threads read it.
void RemoveDeployEnvironment();

// One line for diagnostics; secrets show only whether they are set.
std::string Describe(const DeploySettings& settings);

}  // namespace orlenta::config

// Formatting settings never prints a secret.
template <>
struct fmt::formatter<orlenta::config::DeploySettings> : fmt::formatter<std::string_view> {
  auto format(const orlenta::config::DeploySettings& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orlenta::config::Describe(s), ctx);
  }
};
