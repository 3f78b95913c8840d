#include "tiles/ctr_cipher.h"

#include <openssl/evp.h>

#include <memory>

namespace orlenta::tiles {

base::Result<CtrCipher> CtrCipher::New(std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ctr(); break;
    case 24: cipher = EVP_aes_192_ctr(); break;
    case 32: cipher = EVP_aes_256_ctr(); break;
    default:
      return std::unexpected(base::Wrapf(
          base::Error(fmt::format("crypto/aes: invalid key size {}", key.size())), "AES 密钥无效"));
  }
  return CtrCipher(std::string(key), cipher);
}

void CtrCipher::Apply(const std::array<std::uint8_t, 16>& iv, std::span<std::uint8_t> data) const {
  if (data.empty()) return;
  // A context per call keeps concurrent readers independent; the key schedule
  // is cheap next to the disk read that precedes every call.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  if (!ctx) std::abort();  // out of memory
  const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  if (EVP_EncryptInit_ex(ctx.get(), cipher_, nullptr, key, iv.data()) != 1) std::abort();
  // EVP_EncryptUpdate takes an int length; tiles are far smaller, but stay general.
  std::size_t done = 0;
  while (done < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), data.data() + done, &out_len, data.data() + done, chunk) != 1) {
      std::abort();  // CTR mode cannot fail on valid arguments
    }
    done += static_cast<std::size_t>(chunk);
  }
}

std::vector<std::uint8_t> encryptCTR(const CtrCipher& block, const std::array<std::uint8_t, 16>& iv,
                                     std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  block.Apply(iv, out);
  return out;
}

std::vector<std::uint8_t> decryptCTR(const CtrCipher& block, const std::array<std::uint8_t, 16>& iv,
                                     std::span<const std::uint8_t> data) {
  return encryptCTR(block, iv, data);
}

}  // namespace orlenta::tiles
