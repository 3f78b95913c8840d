// Inside the tunnel library (and its tests): checks on a downloaded cloudflared before it is
// installed: size, SHA-256, and unpacking the executable from a .tgz release asset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orlenta::tunnel {

// Smallest file accepted as a download or as an unpacked executable; error
// pages of mirrors are far smaller.
inline constexpr std::int64_t kMinBinarySize = 1048576;
// Largest executable unpacked from an archive, so a hostile archive cannot
// fill the disk before its digest is known.
inline constexpr std::int64_t kMaxUnpackedSize = std::int64_t{1} << 30;

// Fails with "文件过小（%d 字节），可能是镜像返回的错误页面" below `minSize`.
base::Status verifyMinSize(const std::filesystem::path& file, std::int64_t minSize);

// verifyMinSize, then the SHA-256 compared with `expected` ignoring letter
// case; an empty `expected` matches nothing.
base::Status verifyFile(const std::filesystem::path& file, std::int64_t minSize,
                        std::string_view expected);

// SHA-256 of the whole file, streamed, as 64 lower-case hexadecimal digits.
base::Result<std::string> fileSHA256(const std::filesystem::path& file);

// Writes the first regular entry named ".../cloudflared" of a gzip-packed tar
// archive to `destination` (created 0755 or truncated).
base::Status extractTarGz(const std::filesystem::path& archive,
                          const std::filesystem::path& destination);

}  // namespace orlenta::tunnel
