// The optional tunnel configuration file, config/tunnel.yaml in the working
// directory: a deployment's own tunnel token, tunnel, public host name and
// viewer page address. Read once at startup; nothing writes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/error.h"

namespace orlenta::config {

// Every field trimmed of white space; an empty field is "not configured".
struct Config {
  std::string Token;     // secret: never serialised, shown only masked
  std::string TunnelID;  // from "tunnel"; shown, not used otherwise
  std::string Hostname;  // public host name, no scheme
  std::string MapURL;    // viewer page address

  // Token when set, else `fallback` (the deployment's default token).
  std::string ResolveToken(std::string_view fallback) const;
  // "https://" + Hostname, or "" when no host name is configured.
  std::string PublicURL() const;
  // MapURL when set, else `defaultViewerURL` (a deployment setting).
  std::string ViewerURL(std::string_view defaultViewerURL) const;

  // "Config{Token:<masked> TunnelID:… Hostname:… MapURL:…}" for logs.
  std::string String() const;
  std::string GoString() const { return String(); }
};

// The same answers for "no configuration at all" (a null record) as for an
// empty record.
std::string ResolveToken(const Config* cfg, std::string_view fallback);
std::string PublicURL(const Config* cfg);
std::string ViewerURL(const Config* cfg, std::string_view defaultViewerURL);

// The token as logs may show it, counted in characters: "(空)" when empty,
// "****" up to 8 characters, else the first 4, "****" and the last 4.
std::string MaskToken(std::string_view token);

// {"tunnelID", "hostname", "mapUrl"}; the token is never part of it.
boost::json::value ToJson(const Config& cfg);
// The YAML form: keys "tunnel", "hostname", "mapUrl"; no token either.
std::string ToYaml(const Config& cfg);

// Always a record: on any error it is the empty record, never a partial one.
struct LoadResult {
  Config Cfg;
  std::optional<base::Error> Err;
  // Top-level keys of the file that nothing reads (a misspelt "hostnme"),
  // in file order, for the caller to report; they change nothing.
  std::vector<std::string> UnknownKeys;
};

// A missing file is not an error. Unreadable: "读取配置文件 <path> 失败：<cause>";
// malformed YAML or a value of the wrong shape: "解析配置文件 <path> 失败：<cause>".
LoadResult Load(const std::filesystem::path& path);

}  // namespace orlenta::config

template <>
struct fmt::formatter<orlenta::config::Config> : fmt::formatter<std::string_view> {
  auto format(const orlenta::config::Config& cfg, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(cfg.String(), ctx);
  }
};
