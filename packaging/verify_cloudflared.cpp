// Build tool of scripts/package: checks a cloudflared handed in to ship in a
// distribution the way the program checks one it downloads (size, then the
// built-in SHA-256 of the release asset for this build's platform), since
// the program runs an executable it finds in place without checking it.
//   orlenta_verify_cloudflared FILE
#include <fmt/format.h>

#include "tunnel/download.h"
#include "tunnel/download_sources_internal.h"
#include "tunnel/download_verify_internal.h"

namespace {

using namespace orlenta;

int refuse(std::string_view file, std::string_view why) {
  fmt::print(stderr, "cloudflared {} 校验失败：{}\n", file, why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: orlenta_verify_cloudflared FILE\n");
    return 2;
  }
  const std::string_view file = argv[1];
  const tunnel::Platform platform = tunnel::AcquisitionPlatform();
  const auto arch = tunnel::assetArch(platform.System, platform.Arch);
  if (!arch) return refuse(file, arch.error().text());
  const std::string asset = tunnel::assetName(platform.System, *arch);
  const tunnel::ExpectedDigest* digest = tunnel::TableDigest(tunnel::kCloudflaredVersion, asset);
  // A digest of an executable packed in an archive would not match a bare
  // executable, and no other digest is trusted without the network.
  if (digest == nullptr || digest->OfUnpackedBinary) {
    return refuse(file, fmt::format("没有 {}/{} 的内置校验和", tunnel::kCloudflaredVersion, asset));
  }
  if (auto ok = tunnel::verifyFile(file, tunnel::kMinBinarySize, digest->Hex); !ok) {
    return refuse(file, ok.error().text());
  }
  fmt::print("{}: {} {}\n", file, asset, tunnel::kCloudflaredVersion);
  return 0;
}
