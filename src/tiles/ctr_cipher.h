// AES in counter mode as the tile stores use it: every tile is enciphered on
// its own, the keystream starting afresh at the initial counter block, which
// is incremented as one big-endian 128-bit number per 16 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct evp_cipher_st EVP_CIPHER;

namespace orlenta::tiles {

struct Aes256RoundKeys;

// The block cipher built from a key: AES-128, -192 or -256 by key length.
class CtrCipher {
 public:
  // Fails for a key of any length but 16, 24 or 32 bytes.
  static base::Result<CtrCipher> New(std::string_view key);

  // XORs data in place with the keystream that starts at counter block iv.
  void Apply(const std::array<std::uint8_t, 16>& iv, std::span<std::uint8_t> data) const {
    Apply(iv, data, data);
  }
  // Writes `in` XORed with that keystream to `out`, which has in's size and
  // either is `in` or does not overlap it: a tile is deciphered straight
  // from where it lies into the reply, with no copy before.
  void Apply(const std::array<std::uint8_t, 16>& iv, std::span<const std::uint8_t> in,
             std::span<std::uint8_t> out) const {
    ApplyAt(iv, 0, in, out);
  }
  // The same for the bytes that lie `offset` bytes into the enciphered
  // text: a large tile is deciphered piece by piece as its reply goes out.
  void ApplyAt(const std::array<std::uint8_t, 16>& iv, std::uint64_t offset,
               std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;

  // Forgets the calling thread's cipher context, as after a read that a
  // fault abandoned inside it; the next call sets up a fresh one.
  static void ForgetThreadContext();

 private:
  CtrCipher(std::string key, std::shared_ptr<EVP_CIPHER> cipher);
  std::string key_;
  // Fetched once: OpenSSL 3 would otherwise look the algorithm up on every tile.
  std::shared_ptr<EVP_CIPHER> cipher_;
  // Set for a 32-byte key where the processor takes the faster path.
  std::shared_ptr<const Aes256RoundKeys> vaes_keys_;
};

// A new buffer holding data XORed with the keystream from counter block iv.
// Encipherment and decipherment are the same operation.
std::vector<std::uint8_t> encryptCTR(const CtrCipher& block, const std::array<std::uint8_t, 16>& iv,
                                     std::span<const std::uint8_t> data);
std::vector<std::uint8_t> decryptCTR(const CtrCipher& block, const std::array<std::uint8_t, 16>& iv,
                                     std::span<const std::uint8_t> data);

}  // namespace orlenta::tiles
