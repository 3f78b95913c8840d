#include "platform/files.h"
#include "tunnel/download_verify_internal.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace orlenta::tunnel {
namespace fs = std::filesystem;
namespace {

// The last element of a slash-separated name, trailing slashes ignored.
std::string_view baseName(std::string_view name) {
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

base::Error archiveError(archive* a) {
  // libarchive may have no message set, in which case the text is null and must not reach the
  // string constructor.
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : "libarchive error");
}

}  // namespace

base::Status verifyMinSize(const fs::path& file, std::int64_t minSize) {
  auto st = platform::InfoOf(file);
  if (!st) {
    return base::WrapError(base::Error::FromErrno("stat " + platform::Utf8Path(file), st.error()),
                           "读取文件信息失败");
  }
  if (static_cast<std::int64_t>(st->Size) < minSize) {
    return base::Failf("文件过小（{} 字节），可能是镜像返回的错误页面",
                       static_cast<std::int64_t>(st->Size));
  }
  return base::Ok();
}

base::Status verifyFile(const fs::path& file, std::int64_t minSize, std::string_view expected) {
  // The size goes first because it is cheap, and because a short error page then gets a telling
  // message instead of a digest mismatch.
  if (auto st = verifyMinSize(file, minSize); !st) return st;
  auto actual = fileSHA256(file);
  if (!actual) return base::Propagate(actual);
  if (expected.empty() || !base::EqualsIgnoreCase(*actual, expected)) {
    return base::Failf("SHA256 不匹配，期望 {}，实际 {}", expected, *actual);
  }
  return base::Ok();
}

base::Result<std::string> fileSHA256(const fs::path& file) {
  auto opened = platform::OpenForReading(file);
  if (!opened) {
    return base::WrapError(
        base::Error::FromErrno("open " + platform::Utf8Path(file), opened.error()), "打开文件失败");
  }
  base::FdCloser fd(*opened);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const auto digest_failed = [] { return base::Failf("计算校验和失败：{}", "OpenSSL SHA-256"); };
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return digest_failed();
  std::vector<std::byte> buffer(256 * 1024);
  for (;;) {
    auto n = platform::ReadSome(fd.get(), buffer);
    if (!n) {
      return base::WrapError(base::Error::FromErrno("read " + platform::Utf8Path(file), n.error()),
                             "计算校验和失败");
    }
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), *n) != 1) return digest_failed();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return digest_failed();
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

base::Status extractTarGz(const fs::path& archivePath, const fs::path& destination) {
  auto opened = platform::OpenForReading(archivePath);
  if (!opened) {
    return base::WrapError(
        base::Error::FromErrno("open " + platform::Utf8Path(archivePath), opened.error()),
        "打开压缩包失败");
  }
  base::FdCloser in(*opened);
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  if (!reader) return base::Fail("解压失败：libarchive");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), in.get(), 64 * 1024) != ARCHIVE_OK) {
    return base::WrapError(archiveError(reader.get()), "解压失败");
  }
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return base::WrapError(base::Error("不是 gzip 数据"), "解压失败");
  }

  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) return base::Failf("压缩包中没有找到 {}", "cloudflared");
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::WrapError(archiveError(reader.get()), "读取压缩包内容失败");
    }
    const char* name = archive_entry_pathname(entry);
    const bool regular =
        archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    if (!regular || name == nullptr || baseName(name) != "cloudflared") continue;

    auto created = platform::CreateOrTruncate(destination, 0755);
    if (!created) {
      return base::WrapError(
          base::Error::FromErrno("open " + platform::Utf8Path(destination), created.error()),
          "创建文件失败");
    }
    base::FdCloser out(*created);
    std::vector<std::byte> buffer(256 * 1024);
    std::int64_t written = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        out.Close();
        return base::WrapError(archiveError(reader.get()), "写入文件失败");
      }
      written += n;
      if (written > kMaxUnpackedSize) {
        out.Close();
        return base::WrapError(base::Error(fmt::format("解压产物超过 {} 字节", kMaxUnpackedSize)),
                               "写入文件失败");
      }
      if (auto st =
              base::WriteAll(out.get(), std::span(buffer.data(), static_cast<std::size_t>(n)));
          !st) {
        out.Close();
        return base::WrapError(st, "写入文件失败");
      }
    }
    if (out.Close() != 0) {
      return base::WrapError(
          base::Error::FromErrno("close " + platform::Utf8Path(destination), errno),
          "关闭文件失败");
    }
    return base::Ok();
  }
}

}  // namespace orlenta::tunnel
