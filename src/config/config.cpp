#include "config/config.h"

#include <exception>
#include <vector>

#include <boost/json/object.hpp>
#include <yaml-cpp/yaml.h>

#include "base/text.h"
#include "config/read_file.h"
#include "config/yaml_fields.h"
#include "platform/files.h"

namespace orlenta::config {
namespace {

// The file as written, before trimming and the host name choice.
struct ingressEntry {
  std::string Hostname;
};
struct fileConfig {
  std::string Token;
  std::string Tunnel;
  std::vector<ingressEntry> Ingress;
  std::string Hostname;
  std::string MapURL;
};

base::Result<ingressEntry> decodeIngressEntry(const YAML::Node& node) {
  // An entry without a value counts as one without a host name and does not spoil the rest of the
  // list.
  if (!node.IsDefined() || node.IsNull()) return ingressEntry{};
  if (!node.IsMap()) {
    return base::Failf("{}ingress 的条目应为映射，实际为{}", PlaceOf(node), ShapeName(node));
  }
  ingressEntry entry;
  auto st = ForEachKnownKey(node, {"hostname"}, [&](std::string_view key, const YAML::Node& v) {
    auto text = TextValue(v, key);
    // The lambda has no stated return type, so the explicit Status makes both returns agree.
    if (!text) return base::Status(base::Propagate(text));
    entry.Hostname = std::move(*text);
    return base::Ok();
  });
  if (!st) return base::Propagate(st);
  return entry;
}

base::Result<std::vector<ingressEntry>> decodeIngress(const YAML::Node& node) {
  std::vector<ingressEntry> entries;
  // An "ingress" key without a value is an empty list, not an error.
  if (!node.IsDefined() || node.IsNull()) return entries;
  if (!node.IsSequence()) {
    return base::Failf("{}ingress 应为列表，实际为{}", PlaceOf(node), ShapeName(node));
  }
  for (const auto& item : node) {
    auto entry = decodeIngressEntry(item);
    if (!entry) return base::Propagate(entry);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

const std::initializer_list<std::string_view> kTopKeys = {"token", "tunnel", "ingress", "hostname",
                                                          "mapUrl"};

// The file's record, with the top-level keys it has beyond those read.
struct decodedFile {
  fileConfig File;
  std::vector<std::string> UnknownKeys;
};

base::Result<decodedFile> decodeFile(const std::string& text) {
  auto root = LoadTopMapping(text);
  if (!root) return base::Propagate(root);
  fileConfig file;
  auto st = ForEachKnownKey(*root, kTopKeys,
                            [&](std::string_view key, const YAML::Node& value) -> base::Status {
                              if (key == "ingress") {
                                auto ingress = decodeIngress(value);
                                if (!ingress) return base::Propagate(ingress);
                                file.Ingress = std::move(*ingress);
                                return base::Ok();
                              }
                              auto text = TextValue(value, key);
                              if (!text) return base::Propagate(text);
                              std::string* field = key == "token"      ? &file.Token
                                                   : key == "tunnel"   ? &file.Tunnel
                                                   : key == "hostname" ? &file.Hostname
                                                                       : &file.MapURL;
                              *field = std::move(*text);
                              return base::Ok();
                            });
  if (!st) return base::Propagate(st);
  // Inside an ingress entry other keys are the tunnel program's own (a
  // service address), so only the top level is looked at.
  return decodedFile{std::move(file), UnknownKeys(*root, kTopKeys)};
}

// yaml-cpp reports malformed input by throwing; that becomes the cause.
base::Result<decodedFile> decodeFileCatching(const std::string& text) {
  try {
    return decodeFile(text);
  } catch (const std::exception& e) {
    return base::Fail(YamlFailureText(e));
  }
}

Config fromFile(const fileConfig& file) {
  Config cfg;
  // TrimSpace returns a view into file; the assignment copies it, so Config does not depend on
  // file.
  cfg.Token = base::TrimSpace(file.Token);
  cfg.TunnelID = base::TrimSpace(file.Tunnel);
  cfg.MapURL = base::TrimSpace(file.MapURL);
  // The first entry with a host name that is not blank wins, and the top-level hostname serves
  // only when there is none: entries " " and "a.example" with hostname "b.example" give
  // "a.example".
  for (const ingressEntry& entry : file.Ingress) {
    if (auto host = base::TrimSpace(entry.Hostname); !host.empty()) {
      cfg.Hostname = host;
      break;
    }
  }
  if (cfg.Hostname.empty()) cfg.Hostname = base::TrimSpace(file.Hostname);
  return cfg;
}

}  // namespace

std::string Config::ResolveToken(std::string_view fallback) const {
  return Token.empty() ? std::string(fallback) : Token;
}

std::string Config::PublicURL() const {
  return Hostname.empty() ? std::string() : "https://" + Hostname;
}

std::string Config::ViewerURL(std::string_view defaultViewerURL) const {
  return MapURL.empty() ? std::string(defaultViewerURL) : MapURL;
}

std::string Config::String() const {
  return fmt::format("Config{{Token:{} TunnelID:{} Hostname:{} MapURL:{}}}", MaskToken(Token),
                     TunnelID, Hostname, MapURL);
}

std::string ResolveToken(const Config* cfg, std::string_view fallback) {
  return cfg != nullptr ? cfg->ResolveToken(fallback) : std::string(fallback);
}

std::string PublicURL(const Config* cfg) { return cfg != nullptr ? cfg->PublicURL() : ""; }

std::string ViewerURL(const Config* cfg, std::string_view defaultViewerURL) {
  return cfg != nullptr ? cfg->ViewerURL(defaultViewerURL) : std::string(defaultViewerURL);
}

std::string MaskToken(std::string_view token) {
  if (token.empty()) return "(空)";
  const auto chars = base::SplitCodePoints(token);
  // With 8 characters the first and last four would show the whole token. With 9, "abcdefghi"
  // becomes "abcd****fghi" and hides one.
  if (chars.size() <= 8) return "****";
  std::string masked;
  for (std::size_t i = 0; i < 4; ++i) masked += chars[i];
  masked += "****";
  for (std::size_t i = chars.size() - 4; i < chars.size(); ++i) masked += chars[i];
  return masked;
}

// A field added to Config shows up here and in ToYaml only when it is written out by hand, so a
// new secret does not slip in by itself.
boost::json::value ToJson(const Config& cfg) {
  boost::json::object o;
  o["tunnelID"] = cfg.TunnelID;
  o["hostname"] = cfg.Hostname;
  o["mapUrl"] = cfg.MapURL;
  return o;
}

std::string ToYaml(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "tunnel" << YAML::Value << cfg.TunnelID;
  out << YAML::Key << "hostname" << YAML::Value << cfg.Hostname;
  out << YAML::Key << "mapUrl" << YAML::Value << cfg.MapURL;
  out << YAML::EndMap;
  // The text belongs to the emitter, so it is copied into the returned string before out is
  // destroyed.
  return out.c_str();
}

LoadResult Load(const std::filesystem::path& path) {
  auto content = ReadOptionalFile(path);
  if (!content) {
    return {
        Config{},
        base::Wrapf(std::move(content.error()), "读取配置文件 {} 失败", platform::Utf8Path(path)),
        {}};
  }
  if (!content->has_value()) return {};
  auto file = decodeFileCatching(**content);
  if (!file) {
    return {Config{},
            base::Wrapf(std::move(file.error()), "解析配置文件 {} 失败", platform::Utf8Path(path)),
            {}};
  }
  return {fromFile(file->File), std::nullopt, std::move(file->UnknownKeys)};
}

}  // namespace orlenta::config
