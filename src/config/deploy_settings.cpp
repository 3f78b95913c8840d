#include "config/deploy_settings.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "config/read_file.h"
#include "config/yaml_fields.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/files.h"

namespace orlenta::config {
namespace {

constexpr std::string_view kDataKey = "data_key";
constexpr std::string_view kDataIV = "data_iv";
constexpr std::string_view kDefaultTunnelToken = "default_tunnel_token";
constexpr std::string_view kDefaultPublicHostKey = "default_public_host";
constexpr std::string_view kDefaultViewerURLKey = "default_viewer_url";
constexpr std::string_view kDefaultRemoteURLKey = "default_remote_url";
constexpr std::string_view kReleaseDownloadBase = "release_download_base";
constexpr std::string_view kReleaseAPIBase = "release_api_base";
constexpr std::string_view kDownloadMirrors = "download_mirrors";
constexpr std::string_view kTileCacheControl = "tile_cache_control";
constexpr std::string_view kTileVersionedCacheControl = "tile_versioned_cache_control";
constexpr std::string_view kTileCorsOrigin = "tile_cors_origin";

constexpr std::initializer_list<std::string_view> kAllKeys = {kDataKey,
                                                              kDataIV,
                                                              kDefaultTunnelToken,
                                                              kDefaultPublicHostKey,
                                                              kDefaultViewerURLKey,
                                                              kDefaultRemoteURLKey,
                                                              kReleaseDownloadBase,
                                                              kReleaseAPIBase,
                                                              kDownloadMirrors,
                                                              kTileCacheControl,
                                                              kTileVersionedCacheControl,
                                                              kTileCorsOrigin};

constexpr std::string_view kEnvPrefix = "ORLENTA_";

// One setting as given, before checking, with where it came from.
struct GivenValue {
  std::string Text;               // every key but download_mirrors
  std::vector<std::string> List;  // download_mirrors
  std::string Source;             // "文件 <path>" or "环境变量 <name>"
};
using GivenValues = std::map<std::string, GivenValue, std::less<>>;

std::string envName(std::string_view key) {
  std::string name(kEnvPrefix);
  for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Blank items are left out, so "" and " , " both mean an empty list.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, npos makes substr take the whole rest, so the last item is handled before
    // the loop ends: "a, ,b" gives "a" and "b".
    const std::string_view item = base::TrimSpace(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

base::Result<std::vector<std::string>> listValue(const YAML::Node& value, std::string_view key) {
  if (!value.IsSequence()) {
    return base::Failf("{}{} 应为列表，实际为{}", PlaceOf(value), key, ShapeName(value));
  }
  std::vector<std::string> items;
  for (const auto& item : value) {
    auto text = TextValue(item, key);
    if (!text) return base::Propagate(text);
    if (auto trimmed = base::TrimSpace(*text); !trimmed.empty()) items.emplace_back(trimmed);
  }
  return items;
}

// The file's values; a key without a value is left out. Keys that name no
// setting are collected in `unknown`.
base::Status readFile(const std::string& content, const std::string& source, GivenValues& given,
                      std::vector<std::string>& unknown) {
  auto root = LoadTopMapping(content);
  if (!root) return base::Propagate(root);
  unknown = UnknownKeys(*root, kAllKeys);
  return ForEachKnownKey(*root, kAllKeys,
                         [&](std::string_view key, const YAML::Node& value) -> base::Status {
                           if (value.IsNull()) return base::Ok();
                           GivenValue v;
                           v.Source = source;
                           if (key == kDownloadMirrors) {
                             auto list = listValue(value, key);
                             if (!list) return base::Propagate(list);
                             v.List = std::move(*list);
                           } else {
                             auto text = TextValue(value, key);
                             if (!text) return base::Propagate(text);
                             v.Text = std::move(*text);
                           }
                           given.insert_or_assign(std::string(key), std::move(v));
                           return base::Ok();
                         });
}

base::Status readFileCatching(const std::string& content, const std::string& source,
                              GivenValues& given, std::vector<std::string>& unknown) {
  try {
    return readFile(content, source, given, unknown);
  } catch (const std::exception& e) {
    return base::Fail(YamlFailureText(e));
  }
}

void readEnvironment(const std::map<std::string, std::string>& env, GivenValues& given) {
  for (std::string_view key : kAllKeys) {
    const std::string name = envName(key);
    const auto it = env.find(name);
    // A variable that is set but empty still counts as given: an empty ORLENTA_DOWNLOAD_MIRRORS
    // removes the default mirrors.
    if (it == env.end()) continue;
    GivenValue v;
    v.Source = "环境变量 " + name;
    if (key == kDownloadMirrors) {
      v.List = splitList(it->second);
    } else {
      v.Text = it->second;
    }
    // Runs after the file was read, so this replaces the file's whole entry, Source included, and
    // a later error names the variable.
    given.insert_or_assign(std::string(key), std::move(v));
  }
}

// The value itself is not added: callers that may show it put it into why, while the data_key and
// data_iv branches name only the rule and the length.
std::unexpected<base::Error> invalid(std::string_view key, const GivenValue& v,
                                     std::string_view why) {
  return base::Failf("部署设置 {} 无效（来自{}）：{}", key, v.Source, why);
}

// Fetching code over plain http would let anyone on the path swap it, so
// only https is accepted, and http only for the local test servers. Judged
// on the host the HTTP client will connect to, not on how the text begins:
// "http://localhost:80@evil.example/" goes to evil.example.
bool isFetchAddress(std::string_view url) {
  const auto [scheme, host] = base::SchemeAndHostOf(url);
  if (scheme == "https") return true;
  // Hosts are compared whole, and an IPv6 host keeps its brackets, so "127.0.0.1.example" does not
  // pass as local.
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

base::Result<std::string> fetchBase(std::string_view key, const GivenValue& v) {
  std::string url(base::TrimSpace(v.Text));
  // An empty value fails here too, so a release base cannot be switched off by leaving it blank.
  if (!isFetchAddress(url)) {
    return invalid(key, v,
                   fmt::format("{} 不是 https:// 地址（http:// 仅限本机地址）", base::Quoted(url)));
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// A value sent as a header as it is: a line break in it would end the
// header and start another of the writer's choosing.
base::Result<std::string> headerValue(std::string_view key, const GivenValue& v) {
  std::string value(base::TrimSpace(v.Text));
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) {
      return invalid(key, v, "不能包含换行或其他控制字符");
    }
  }
  return value;
}

// "*", "null" or one serialised origin: a browser takes nothing else, and
// a list would be read as one unknown origin.
bool isCorsOrigin(std::string_view value) {
  if (value == "*" || value == "null") return true;
  const auto [scheme, host] = base::SchemeAndHostOf(value);
  if ((scheme != "http" && scheme != "https") || host.empty()) return false;
  const std::string_view rest = value.substr(value.find("://") + 3);
  return rest.find_first_of("/?#@ ,\t") == std::string_view::npos;
}

base::Status applyGiven(const GivenValues& given, DeploySettings& s) {
  bool ivGiven = false;
  for (const auto& [key, v] : given) {
    if (key == kDataKey) {
      // The key is taken byte for byte: no trimming, as spaces could be part of it.
      if (!v.Text.empty() && v.Text.size() != 32) {
        return invalid(key, v, fmt::format("必须是 32 字节（实际 {} 字节）", v.Text.size()));
      }
      s.DataKey = v.Text;
    } else if (key == kDataIV) {
      const std::string_view hex = base::TrimSpace(v.Text);
      if (hex.empty()) continue;
      if (hex.size() != 32) return invalid(key, v, "必须是 32 位十六进制数字");
      for (std::size_t i = 0; i < 16; ++i) {
        const int hi = base::HexDigitValue(hex[2 * i]);
        const int lo = base::HexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return invalid(key, v, "必须是 32 位十六进制数字");
        s.DataIV[i] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      ivGiven = true;
    } else if (key == kDefaultTunnelToken) {
      s.DefaultTunnelToken = base::TrimSpace(v.Text);
    } else if (key == kDefaultPublicHostKey) {
      s.DefaultPublicHost = base::TrimSpace(v.Text);
    } else if (key == kDefaultViewerURLKey) {
      s.DefaultViewerURL = base::TrimSpace(v.Text);
    } else if (key == kDefaultRemoteURLKey) {
      s.DefaultRemoteURL = base::TrimSpace(v.Text);
    } else if (key == kReleaseDownloadBase || key == kReleaseAPIBase) {
      auto url = fetchBase(key, v);
      if (!url) return base::Propagate(url);
      (key == kReleaseAPIBase ? s.ReleaseAPIBase : s.ReleaseDownloadBase) = std::move(*url);
    } else if (key == kDownloadMirrors) {
      s.DownloadMirrors.clear();
      for (const std::string& prefix : v.List) {
        if (!isFetchAddress(prefix)) {
          return invalid(
              key, v,
              fmt::format("{} 不是 https:// 地址（http:// 仅限本机地址）", base::Quoted(prefix)));
        }
        s.DownloadMirrors.push_back(prefix.ends_with('/') ? prefix : prefix + "/");
      }
    } else if (key == kTileCacheControl || key == kTileVersionedCacheControl ||
               key == kTileCorsOrigin) {
      auto value = headerValue(key, v);
      if (!value) return base::Propagate(value);
      if (key == kTileCorsOrigin && !value->empty() && !isCorsOrigin(*value)) {
        return invalid(key, v,
                       fmt::format("{} 不是 *、null 或一个来源（如 https://map.example.com）",
                                   base::Quoted(*value)));
      }
      (key == kTileCacheControl            ? s.TileCacheControl
       : key == kTileVersionedCacheControl ? s.TileVersionedCacheControl
                                           : s.TileCorsOrigin) = std::move(*value);
    }
  }
  // A key without its counter block (or the reverse) would decipher every
  // tile into noise rather than fail, so the two come together.
  if (s.DataKey.empty() == ivGiven) {
    return base::Fail("部署设置 data_key 与 data_iv 必须同时设置");
  }
  return base::Ok();
}

}  // namespace

std::span<const std::string_view> DeploySettingKeys() {
  return {kAllKeys.begin(), kAllKeys.size()};
}

DeploySettings DefaultDeploySettings() {
  DeploySettings s;
  s.DefaultPublicHost = kDefaultPublicHost;
  s.DefaultViewerURL = kDefaultViewerURL;
  s.DefaultRemoteURL = kDefaultRemoteURL;
  s.ReleaseDownloadBase = kDefaultReleaseDownloadBase;
  s.ReleaseAPIBase = kDefaultReleaseAPIBase;
  s.DownloadMirrors.assign(kDefaultDownloadMirrors.begin(), kDefaultDownloadMirrors.end());
  s.TileCacheControl = kDefaultTileCacheControl;
  s.TileVersionedCacheControl = kDefaultTileVersionedCacheControl;
  s.TileCorsOrigin = kDefaultTileCorsOrigin;
  return s;
}

base::Result<DeploySettings> LoadDeploySettings(const std::filesystem::path& file,
                                                const std::map<std::string, std::string>& env) {
  GivenValues given;
  std::vector<std::string> unknown;
  auto content = ReadOptionalFile(file);
  if (!content) {
    return base::WrapError(content, "读取部署设置文件 {} 失败", platform::Utf8Path(file));
  }
  if (content->has_value()) {
    auto st = readFileCatching(**content, "文件 " + platform::Utf8Path(file), given, unknown);
    if (!st) {
      return base::WrapError(st, "解析部署设置文件 {} 失败", platform::Utf8Path(file));
    }
  }
  readEnvironment(env, given);

  DeploySettings settings = DefaultDeploySettings();
  if (auto st = applyGiven(given, settings); !st) return base::Propagate(st);
  settings.UnknownKeys = std::move(unknown);
  return settings;
}

std::filesystem::path SystemSettingsDir() { return platform::SystemSettingsRoot() / "orlenta"; }

std::filesystem::path DeploySettingsFile(const std::filesystem::path& exe_dir,
                                         const std::filesystem::path& system_dir) {
  const std::filesystem::path beside = exe_dir / "deploy.yaml";
  const std::filesystem::path system = system_dir / "deploy.yaml";
  std::error_code ec;
  if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(system, ec)) return system;
  return beside;
}

base::Result<DeploySettings> LoadDeploySettings() {
  auto exe = base::ExecutablePath();
  if (!exe) return base::WrapError(exe, "找不到部署设置文件");
  return LoadDeploySettings(DeploySettingsFile(exe->parent_path()), DeployEnvironment());
}

std::map<std::string, std::string> DeployEnvironment() {
  std::map<std::string, std::string> env;
  for (auto& [name, value] : platform::EnvironmentEntries()) {
    if (name.starts_with(kEnvPrefix)) env.emplace(std::move(name), std::move(value));
  }
  return env;
}

void RemoveDeployEnvironment() {
  // Names first: unsetenv moves the entries that follow the removed one.
  for (const auto& [name, value] : DeployEnvironment()) platform::RemoveEnvironment(name);
  // The values also stay in the block the process started with, which
  // anyone who may read this process's memory statistics can read.
  platform::EraseOriginalEnvironment(std::string(kEnvPrefix));
}

std::string Describe(const DeploySettings& s) {
  const auto setOrNot = [](bool set) { return set ? "已设置" : "未设置"; };
  bool ivSet = false;
  for (std::uint8_t b : s.DataIV) ivSet = ivSet || b != 0;
  return fmt::format(
      "DeploySettings{{DataKey:{} DataIV:{} DefaultTunnelToken:{} DefaultPublicHost:{} "
      "DefaultViewerURL:{} DefaultRemoteURL:{} ReleaseDownloadBase:{} ReleaseAPIBase:{} "
      "DownloadMirrors:[{}] TileCacheControl:{} TileVersionedCacheControl:{} "
      "TileCorsOrigin:{}}}",
      setOrNot(!s.DataKey.empty()), setOrNot(ivSet || !s.DataKey.empty()),
      setOrNot(!s.DefaultTunnelToken.empty()), s.DefaultPublicHost, s.DefaultViewerURL,
      s.DefaultRemoteURL, s.ReleaseDownloadBase, s.ReleaseAPIBase,
      fmt::join(s.DownloadMirrors, " "), base::Quoted(s.TileCacheControl),
      base::Quoted(s.TileVersionedCacheControl), base::Quoted(s.TileCorsOrigin));
}

}  // namespace orlenta::config
