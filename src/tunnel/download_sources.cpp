/*
 * Works out which release asset fits a system and architecture, the addresses to fetch it from,
 * and the SHA-256 it must match. buildSources and expectedSHA256 both go through assetArch and
 * assetName, so address and digest refer to the same asset. The digest comes from the built-in
 * table when version and asset are listed there; otherwise the release description is fetched and
 * searched.
 */
#include "tunnel/download_sources_internal.h"

#include <array>
#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/http_client.h"
#include "base/text.h"
#include "base/url.h"

namespace orlenta::tunnel {
namespace {

struct TableEntry {
  std::string_view Key;  // version + "/" + asset name
  ExpectedDigest Digest;
};

// Digests published with cloudflared 2026.3.0.
const std::array<TableEntry, 7>& digestTable() {
  // Static because TableDigest returns pointers into the table. The flag is true for the .tgz
  // entries, whose digest can only be compared after unpacking.
  static const std::array<TableEntry, 7> table = {{
      {"2026.3.0/cloudflared-windows-amd64.exe",
       {"59b12880b24af581cf5b1013db601c7d843b9b097e9c78aa5957c7f39f741885", false}},
      {"2026.3.0/cloudflared-windows-386.exe",
       {"e00a9e9fed12f8a8f5703539c4662750dd5472d35c16dcbbdc5869f3fe5e238b", false}},
      {"2026.3.0/cloudflared-linux-amd64",
       {"4a9e50e6d6d798e90fcd01933151a90bf7edd99a0a55c28ad18f2e16263a5c30", false}},
      {"2026.3.0/cloudflared-linux-arm64",
       {"0755ba4cbab59980e6148367fcf53a8f3ec85a97deefd63c2420cf7850769bee", false}},
      {"2026.3.0/cloudflared-linux-386",
       {"7d59f6ef7b4c255edd88187c74d2b4ecd895b6f5c4aca2cae0c4411eacebcbbd", false}},
      {"2026.3.0/cloudflared-darwin-amd64.tgz",
       {"b91dbec79a3e3809d5508b96d8b0bdfbf3ad7d51f858200228fa3e57100580d9", true}},
      {"2026.3.0/cloudflared-darwin-arm64.tgz",
       {"633cee0fd41fd2020e17498beecc54811bf4fc99f891c080dc9343eb0f449c60", true}},
  }};
  return table;
}

// Callers add their own separator, so a base of "b//" becomes "b" and the joined address has no
// doubled slash.
std::string trimSlash(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// The text member `name` of an asset object; absent and null read as "".
base::Result<std::string> textMember(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return base::Failf("assets 的成员 {} 不是文本", name);
  return std::string(v->get_string());
}

}  // namespace

std::string NormalizeArch(std::string_view arch) { return arch == "386" ? "386" : "amd64"; }

// An unknown architecture is refused before any mapping, because NormalizeArch would turn it into
// "amd64".
base::Result<std::string> assetArch(std::string_view system, std::string_view arch) {
  const bool known = arch == "amd64" || arch == "arm64" || arch == "386";
  if (system == "darwin") {
    if (!known) return base::Failf("不支持的架构：darwin/{}", arch);
    // A request for 386 also gets the amd64 asset here.
    return std::string(arch == "arm64" ? "arm64" : "amd64");
  }
  if (system == "windows") {
    if (!known) return base::Failf("不支持的架构：windows/{}", arch);
    return NormalizeArch(arch);  // arm64 Windows runs the amd64 build
  }
  if (system == "linux") {
    if (!known) return base::Failf("不支持的架构：linux/{}", arch);
    return std::string(arch);
  }
  return base::Failf("不支持的系统：{}", system);
}

std::string assetName(std::string_view system, std::string_view a) {
  if (system == "darwin") return fmt::format("cloudflared-darwin-{}.tgz", a);
  if (system == "windows") return fmt::format("cloudflared-windows-{}.exe", a);
  if (system == "linux") return fmt::format("cloudflared-linux-{}", a);
  return {};
}

std::vector<downloadSource> buildSources(std::string_view system, std::string_view arch,
                                         std::string_view version, const ReleaseSources& where) {
  const auto a = assetArch(system, arch);
  // An unsupported platform yields an empty list without a message; expectedSHA256 reports the
  // reason for the same input.
  if (!a) return {};
  const std::string asset = assetName(system, *a);
  if (asset.empty()) return {};
  const std::string release =
      fmt::format("{}/{}/{}", trimSlash(where.DownloadBase), version, asset);
  std::vector<downloadSource> sources{{release, asset}};
  // Prefix and address are joined without a separator, so the prefix must bring its final slash.
  // Two mirrors give three sources.
  for (const auto& prefix : where.Mirrors) sources.push_back({prefix + release, asset});
  return sources;
}

const ExpectedDigest* TableDigest(std::string_view version, std::string_view asset) {
  // The match is exact: "2026.3.0" with "cloudflared-linux-386" is found, while "v2026.3.0" misses
  // and sends expectedSHA256 to the network.
  const std::string key = fmt::format("{}/{}", version, asset);
  for (const auto& e : digestTable()) {
    if (e.Key == key) return &e.Digest;
  }
  return nullptr;
}

base::Result<ExpectedDigest> expectedSHA256(std::string_view system, std::string_view arch,
                                            std::string_view version, const ReleaseSources& where,
                                            const base::StopSignal* stop) {
  const auto a = assetArch(system, arch);
  if (!a) return base::Propagate(a);
  const std::string asset = assetName(system, *a);
  if (asset.empty()) return base::Failf("不支持的系统：{}", system);
  if (const ExpectedDigest* known = TableDigest(version, asset)) return *known;
  auto remote = fetchRemoteSHA256(version, asset, where.APIBase, stop);
  if (!remote) return base::Propagate(remote);
  // The release service publishes the digest of the asset file itself.
  return ExpectedDigest{std::move(*remote), false};
}

base::Result<std::string> fetchRemoteSHA256(std::string_view version, std::string_view asset,
                                            std::string_view apiBase,
                                            const base::StopSignal* stop) {
  const std::string url =
      fmt::format("{}/tags/{}", trimSlash(apiBase), base::EscapePathSegment(version));
  if (auto ok = base::CheckHttpURL(url); !ok) return base::WrapError(ok, "构造请求失败");

  base::HttpClientOptions options;
  options.UserAgent = "vexlo";
  // This lookup has its own limit; the DownloadLimits of the caller are not passed in.
  options.TotalTimeout = std::chrono::seconds(15);
  options.ProxyFromEnvironment = true;
  const base::HttpClient client(options);
  base::HttpRequest request;
  request.URL = url;
  request.Headers = {{"Accept", "application/vnd.github+json"}};
  // 16 << 20 is 16777216 bytes.
  request.MaxBody = 16u << 20;  // a release description is a few hundred kilobytes
  request.Stop = stop;
  auto response = client.Do(request);
  if (!response) return base::WrapError(response, "查询校验和失败");
  if (response->Status != 200) return base::Failf("查询校验和失败，状态码：{}", response->Status);
  // Checked before parsing, so that a body cut at the limit is reported as too long and not as a
  // JSON syntax error.
  if (response->BodyTruncated) {
    return base::WrapError(base::Error(fmt::format("响应超过 {} 字节", request.MaxBody)),
                           "解析校验和响应失败");
  }

  boost::system::error_code ec;
  const std::string_view body(reinterpret_cast<const char*>(response->Body.data()),
                              response->Body.size());
  // With an error code passed in, malformed JSON is reported through ec and not thrown.
  const boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return base::WrapError(base::Error(ec.message()), "解析校验和响应失败");
  const auto bad_shape = [](std::string_view what) {
    return base::WrapError(base::Error(std::string(what)), "解析校验和响应失败");
  };
  if (!doc.is_object()) return bad_shape("响应不是 JSON 对象");
  const auto* assets = doc.get_object().if_contains("assets");
  // Absent or null assets count as an empty list and end in the "no such asset" error below.
  if (assets != nullptr && !assets->is_null()) {
    if (!assets->is_array()) return bad_shape("assets 不是列表");
    for (const auto& item : assets->get_array()) {
      if (item.is_null()) continue;
      // Entries are checked in order up to the match, so a malformed one ahead of it fails the
      // whole lookup, while those after it are not looked at.
      if (!item.is_object()) return bad_shape("assets 的元素不是对象");
      auto name = textMember(item.get_object(), "name");
      if (!name) return bad_shape(name.error().text());
      if (*name != asset) continue;
      auto digest = textMember(item.get_object(), "digest");
      if (!digest) return bad_shape(digest.error().text());
      constexpr std::string_view kPrefix = "sha256:";
      // A missing or null digest reads as "" and fails here too. For "sha256:AB12" the part after
      // the prefix is returned as "ab12".
      if (!digest->starts_with(kPrefix)) return base::Failf("无法识别的校验和格式：{}", *digest);
      return base::AsciiLowercase(std::string_view(*digest).substr(kPrefix.size()));
    }
  }
  return base::Failf("官方发布中没有资产 {}", asset);
}

}  // namespace orlenta::tunnel
