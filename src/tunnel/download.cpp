#include "tunnel/download.h"
#include "tunnel/download_internal.h"
#include "tunnel/download_verify_internal.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_client.h"
#include "platform/files.h"
#include "base/logger.h"
#include "base/url.h"
#include "tunnel/manager.h"

namespace orlenta::tunnel {
namespace fs = std::filesystem;
namespace {

// downloadTo looks at the kind, not the text, to tell a cancellation from a source that failed.
base::Error cancelled() { return base::Error("下载已取消", base::ErrorKind::Cancelled); }

std::unique_ptr<base::HttpClient> newDownloadClient(const DownloadLimits& limits) {
  base::HttpClientOptions o;
  o.ConnectTimeout = limits.Connect;
  o.HeaderTimeout = limits.ResponseHeader;
  o.TotalTimeout = limits.Total;
  o.TcpKeepalive = std::chrono::seconds(30);
  o.IdleLifetime = std::chrono::seconds(30);
  o.MaxRedirects = 10;
  o.ProxyFromEnvironment = false;
  return std::make_unique<base::HttpClient>(o);
}

// Warns through `logger`, or on standard error without one.
template <class... Args>
void warnLog(base::Logger* logger, fmt::format_string<Args...> f, Args&&... args) {
  if (logger != nullptr) {
    logger->Warn(f, std::forward<Args>(args)...);
  } else {
    fmt::print(stderr, "{}\n", fmt::format(f, std::forward<Args>(args)...));
  }
}

// One attempt from one source.
base::Status fetchToFile(const downloadSource& source, const fs::path& target,
                         std::string_view system, const ProgressCallback& report,
                         std::int64_t minSize, const ExpectedDigest& expected,
                         const AcquireOptions& options) {
  const std::string shown = base::RedactURL(source.url);
  const bool executable = system != "windows";
  const mode_t mode = executable ? 0755 : 0644;
  const auto client = newDownloadClient(options.Limits);

  // Both temporary files remove themselves on every way out but a commit.
  std::optional<base::AtomicFile> download;
  std::optional<progressWriter> writer;
  std::optional<base::Error> decided;  // a failure decided here rather than by the transfer
  bool headersSeen = false;

  base::HttpRequest request;
  request.URL = source.url;
  request.Stop = options.Stop;
  request.OnResponse = [&](const base::HttpResponse& response) -> base::Status {
    headersSeen = true;
    if (response.Status != 200) {
      decided = base::Error(fmt::format("下载失败 {}，状态码：{}", shown, response.Status));
      return std::unexpected(*decided);
    }
    auto created = base::AtomicFile::Create(target, mode);
    if (!created) {
      decided = base::Wrapf(created.error(), "创建临时文件失败");
      return std::unexpected(*decided);
    }
    download.emplace(std::move(*created));
    writer.emplace([&](std::span<const std::byte> data) { return download->Write(data); },
                   response.ContentLength, shown, report);
    return base::Ok();
  };
  request.OnBody = [&](std::span<const std::byte> data) -> base::Status {
    if (options.Stop != nullptr && options.Stop->Raised()) return std::unexpected(cancelled());
    if (writer->current() + static_cast<std::int64_t>(data.size()) > options.Limits.MaxBytes) {
      return base::Failf("文件超过 {} 字节", options.Limits.MaxBytes);
    }
    return writer->Write(data);
  };

  if (auto response = client->Do(request); !response) {
    if (decided) return std::unexpected(*decided);
    if (response.error().Is(base::ErrorKind::Cancelled)) return std::unexpected(cancelled());
    if (!headersSeen) return base::WrapError(response, "请求失败 {}", shown);
    return base::WrapError(response, "写入文件失败 {}", shown);
  }

  base::AtomicFile* install = &*download;
  std::optional<base::AtomicFile> unpacked;
  if (!source.asset.ends_with(".tgz")) {
    if (auto st = verifyFile(download->temp_path(), minSize, expected.Hex); !st) {
      return base::WrapError(st, "校验失败 {}", shown);
    }
  } else {
    // A built-in digest of an archive asset is that of the executable inside,
    // so it can only be checked after unpacking.
    auto archiveOk = expected.OfUnpackedBinary
                         ? verifyMinSize(download->temp_path(), minSize)
                         : verifyFile(download->temp_path(), minSize, expected.Hex);
    if (!archiveOk) return base::WrapError(archiveOk, "校验失败 {}", shown);
    auto created = base::AtomicFile::Create(target, mode);
    if (!created) return base::WrapError(created, "创建临时文件失败");
    unpacked.emplace(std::move(*created));
    if (auto st = extractTarGz(download->temp_path(), unpacked->temp_path()); !st) {
      return base::WrapError(st, "解压失败 {}", shown);
    }
    auto binaryOk = expected.OfUnpackedBinary
                        ? verifyFile(unpacked->temp_path(), minSize, expected.Hex)
                        : verifyMinSize(unpacked->temp_path(), minSize);
    if (!binaryOk) return base::WrapError(binaryOk, "解压产物校验失败 {}", shown);
    install = &*unpacked;
  }

  // Executable before it appears under its name, so a half-installed state
  // never exists.
  if (const int err = executable ? platform::SetPermissions(install->fd(), 0755) : 0; err != 0) {
    return base::WrapError(base::Error::FromErrno("chmod", err), "设置可执行权限失败");
  }
  if (auto st = install->Commit(); !st) return base::WrapError(st, "重命名失败");

  if (report) {
    report(DownloadProgress{shown, 100, writer->current(), writer->total(), writer->speed(), true});
  }
  return base::Ok();
}

}  // namespace

// Decided at compile time: it names the platform this program was built for, not the one found at
// run time.
Platform AcquisitionPlatform() {
#if defined(_WIN32)
  return {"windows", "amd64"};
#else
#if defined(__APPLE__)
  std::string system = "darwin";
#else
  std::string system = "linux";
#endif
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#else
  std::string arch = "unknown";
#endif
  return {std::move(system), std::move(arch)};
#endif
}

std::string CloudflaredBinaryName(std::string_view system) {
  return system == "windows" ? "cloudflared.exe" : "cloudflared";
}

std::string DefaultCloudflaredPath(std::string_view system) {
  const fs::path tail = fs::path("bin") / std::string(system) / CloudflaredBinaryName(system);
  const std::string fallback = platform::Utf8Path(fs::path(".") / tail);
  auto exe = base::ExecutablePath();
  if (!exe) {
    warnLog(nullptr, "获取可执行文件路径失败，回退到当前工作目录：{}", exe.error().text());
    return fallback;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(*exe, ec);
  if (ec) {
    warnLog(nullptr, "解析可执行文件路径失败，回退到当前工作目录：{}", ec.message());
    return fallback;
  }
  return platform::Utf8Path(absolute.parent_path() / tail);
}

bool FileExists(const fs::path& path) { return platform::InfoOf(path).has_value(); }

base::Status EnsureCloudflared(const fs::path& target, std::string_view system,
                               std::string_view arch, std::string_view version,
                               const AcquireOptions& options, const ProgressCallback& report) {
  // Comes first so that an installed binary costs no digest lookup.
  if (FileExists(target)) return base::Ok();
  const auto sources = buildSources(system, arch, version, options.Sources);
  if (sources.empty()) return base::Failf("不支持的系统或架构：{}/{}", system, arch);
  // Obtained before any download: without an expected digest nothing is fetched.
  auto expected = expectedSHA256(system, arch, version, options.Sources, options.Stop);
  if (!expected) return base::Propagate(expected);
  return downloadTo(target, system, kMinBinarySize, *expected, report, sources, options);
}

base::Status EnsureBinary(Manager& manager, const AcquireOptions& options,
                          const ProgressCallback& report) {
  const Platform platform = AcquisitionPlatform();
  std::string path = manager.BinaryPath();
  if (path.empty()) {
    path = DefaultCloudflaredPath(platform.System);
    // Stored before the download, so the manager keeps this path even if the download fails.
    manager.SetBinaryPath(path);
  }
  return EnsureCloudflared(path, platform.System, platform.Arch, kCloudflaredVersion, options,
                           report);
}

base::Status downloadTo(const fs::path& target, std::string_view system, std::int64_t minSize,
                        const ExpectedDigest& expected, const ProgressCallback& report,
                        const std::vector<downloadSource>& sources, const AcquireOptions& options) {
  // Checked again, as the file may have appeared while the digest was being obtained.
  if (FileExists(target)) return base::Ok();
  if (auto st = base::CreateFolders(target.parent_path()); !st) {
    return base::WrapError(st, "创建目录失败");
  }
  std::string failures;
  for (const auto& source : sources) {
    auto st = fetchToFile(source, target, system, report, minSize, expected, options);
    if (st) return base::Ok();
    // Without this a cancelled download would carry on with the next source.
    if (st.error().Is(base::ErrorKind::Cancelled)) return st;
    if (!failures.empty()) failures += '\n';
    // Collects one failure per source, each starting on a new line, so the final error shows why
    // every source failed. The list should not be empty, or that error would carry no cause;
    // EnsureCloudflared rules this out.
    failures += st.error().text();
  }
  return base::WrapError(base::Error(failures), "所有下载源均失败");
}

}  // namespace orlenta::tunnel
