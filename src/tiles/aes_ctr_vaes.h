// AES-256 in counter mode on x86-64 Linux with VAES and AVX2: sixteen
// counter blocks go through the rounds at once, two to a register: twice the
// blocks per instruction of OpenSSL 3.0's loop, which has no such path for
// counter mode. Deciphering a tile is most of the tile endpoint's own work,
// so CtrCipher takes this path whenever it can and OpenSSL otherwise; the
// tests hold the two to the same keystream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orlenta::tiles {

// The fifteen round keys of an AES-256 key.
struct Aes256RoundKeys {
  alignas(16) std::array<std::uint8_t, 15 * 16> Bytes{};
};

// Whether this processor has VAES and AVX2 and the system saves the 256-bit
// registers across switches. Always false elsewhere than on x86-64 Linux.
bool VaesUsable();

// Only where VaesUsable().
Aes256RoundKeys ExpandAes256Key(const std::uint8_t* key);

// Writes `in` XORed with the keystream to `out` (`n` bytes; `out` either is
// `in` or does not overlap it). The keystream starts `skip` (< 16) bytes into
// counter block `counter`, which grows as one big-endian 128-bit number.
// Only where VaesUsable().
void VaesCtrXor(const Aes256RoundKeys& keys, const std::array<std::uint8_t, 16>& counter,
                unsigned skip, const std::uint8_t* in, std::uint8_t* out, std::size_t n);

}  // namespace orlenta::tiles
