#include "tiles/ctr_cipher.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/expect_ok.h"

namespace orlenta::tiles {
namespace {

std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(base::HexDigitValue(hex[i]) * 16 +
                                              base::HexDigitValue(hex[i + 1])));
  }
  return bytes;
}

std::array<std::uint8_t, 16> block(std::string_view hex) {
  std::array<std::uint8_t, 16> out{};
  const auto bytes = fromHex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// OpenSSL's own counter mode, over the text from the start of the
// keystream: the reference each path of CtrCipher must equal.
std::vector<std::uint8_t> reference(const std::string& key, const std::array<std::uint8_t, 16>& iv,
                                    std::uint64_t offset, const std::vector<std::uint8_t>& text) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 24 ? EVP_aes_192_ctr()
                                                : EVP_aes_256_ctr();
  std::vector<std::uint8_t> in(offset, 0);
  in.insert(in.end(), text.begin(), text.end());
  std::vector<std::uint8_t> out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), iv.data()),
            1);
  if (!in.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  }
  EVP_CIPHER_CTX_free(ctx);
  return {out.begin() + static_cast<std::ptrdiff_t>(offset), out.end()};
}

TEST(CtrCipher, AesTwoFiftySixInCounterModeAsPublished) {
  // The AES-256 counter-mode example of NIST SP 800-38A (F.5.5).
  const auto key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto cipher = CtrCipher::New(std::string(key.begin(), key.end()));
  ASSERT_OK(cipher);
  auto text = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  cipher->Apply(block("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), text);
  EXPECT_EQ(text, fromHex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                          "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"));
}

// Every key length, counters that carry out of their low half and wrap
// around, texts that end anywhere in a block and anywhere in a batch of
// blocks, starting anywhere in the keystream, in place and into another
// buffer: each the same bytes as OpenSSL's.
TEST(CtrCipher, EveryStartLengthAndCounterGivesTheReferenceKeystream) {
  std::mt19937 rng(28);
  auto randomBytes = [&](std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
  };
  const std::array<std::uint8_t, 16> counters[] = {
      block("000102030405060708090a0b0c0d0e0f"),
      block("0123456789abcdeffffffffffffffff0"),  // the low half carries within a tile
      block("fffffffffffffffffffffffffffffffa"),  // the whole counter wraps to zero
  };
  const std::uint64_t offsets[] = {0, 1, 15, 16, 17, 250, 256, 4095};
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 255, 256, 257, 511, 4099, 70001};
  for (const std::size_t key_size : {16u, 24u, 32u}) {
    const auto key_bytes = randomBytes(key_size);
    const std::string key(key_bytes.begin(), key_bytes.end());
    auto cipher = CtrCipher::New(key);
    ASSERT_OK(cipher);
    for (const auto& iv : counters) {
      for (const std::uint64_t offset : offsets) {
        for (const std::size_t length : lengths) {
          SCOPED_TRACE(::testing::Message()
                       << "key " << key_size << " bytes, counter " << static_cast<int>(iv[15])
                       << ", offset " << offset << ", length " << length);
          const auto text = randomBytes(length);
          const auto expected = reference(key, iv, offset, text);
          std::vector<std::uint8_t> out(length);
          cipher->ApplyAt(iv, offset, text, out);
          ASSERT_EQ(out, expected);
          auto in_place = text;
          cipher->ApplyAt(iv, offset, in_place, in_place);
          ASSERT_EQ(in_place, expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orlenta::tiles
