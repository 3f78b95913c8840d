#include "tiles/aes_ctr_vaes.h"

#include <cstring>

// Not on Windows: GCC there keeps 256-bit values on a stack it cannot align
// to 32 bytes.
#if defined(__x86_64__) && !defined(_WIN32)
#define ORLENTA_VAES_CTR 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace orlenta::tiles {

#if defined(ORLENTA_VAES_CTR)

namespace {

#define ORLENTA_AES __attribute__((target("aes,sse4.1")))
#define ORLENTA_VAES __attribute__((target("aes,sse4.1,avx2,vaes")))

// Counter blocks that go through the rounds together: eight registers of
// two, enough to cover the latency of each round instruction.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kBatch = kLanes * 32;
// How far ahead of the rounds the text is fetched. A tile comes from a
// mapping of the store file that is rarely in the processor's caches, and
// the processor's own prefetching stops at every page boundary.
constexpr std::size_t kFetchAhead = 2048;
constexpr std::size_t kLine = 64;

// The loops over the lanes and the rounds must be unrolled for the lanes to
// stay in registers.
#define ORLENTA_UNROLL _Pragma("GCC unroll 16")

bool detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool aes = (c & bit_AES) != 0;
  const bool os_saves_avx = (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0;
  if (!aes || !os_saves_avx) return false;
  unsigned xcr0 = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  if ((xcr0 & 0x6) != 0x6) return false;  // XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_AVX2) != 0 && (c & bit_VAES) != 0;
}

// Each 32-bit word XORed with every word before it, as each round key's
// words build on the last.
ORLENTA_AES __m128i prefixXor(__m128i key) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, _mm_slli_si128(key, 8));
}

// One step of the AES-256 key schedule: the next even round key from the
// one two steps back and the word the key-generation instruction made.
ORLENTA_AES __m128i nextEven(__m128i previous, __m128i generated) {
  return _mm_xor_si128(prefixXor(previous), _mm_shuffle_epi32(generated, 0xff));
}

// The next odd round key (SubWord without rotation or round constant).
ORLENTA_AES __m128i nextOdd(__m128i even, __m128i previous) {
  return _mm_xor_si128(prefixXor(previous),
                       _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
}

std::uint64_t loadBigEndian(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// A counter block as it is enciphered: the high half's bytes first.
inline __m128i counterBlock(std::uint64_t high, std::uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(low)),
                        static_cast<long long>(__builtin_bswap64(high)));
}

struct Counter {
  std::uint64_t High;
  std::uint64_t Low;
  __m128i Take() {
    const __m128i block = counterBlock(High, Low);
    if (++Low == 0) ++High;
    return block;
  }
};

ORLENTA_AES __m128i encipherBlock(const __m128i* keys, __m128i block) {
  block = _mm_xor_si128(block, keys[0]);
  for (int r = 1; r < 14; ++r) block = _mm_aesenc_si128(block, keys[r]);
  return _mm_aesenclast_si128(block, keys[14]);
}

// kBatch bytes: out = in XOR the keystream of the next 16 counter blocks.
ORLENTA_VAES void xorBatch(const __m256i* keys, Counter& counter, const std::uint8_t* in,
                           std::uint8_t* out) {
  __m256i lanes[kLanes];
  if (counter.Low <= UINT64_MAX - 2 * kLanes) {
    // No carry into the high half: the counters are added to as 64-bit
    // numbers in reversed byte order, and turned around before the rounds.
    const __m256i reverse = _mm256_broadcastsi128_si256(
        _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m256i two = _mm256_set_epi64x(0, 2, 0, 2);
    const auto high = static_cast<long long>(counter.High);
    __m256i next = _mm256_set_epi64x(high, static_cast<long long>(counter.Low + 1), high,
                                     static_cast<long long>(counter.Low));
    ORLENTA_UNROLL
    for (std::size_t j = 0; j < kLanes; ++j) {
      lanes[j] = _mm256_xor_si256(_mm256_shuffle_epi8(next, reverse), keys[0]);
      next = _mm256_add_epi64(next, two);
    }
    counter.Low += 2 * kLanes;
  } else {
    ORLENTA_UNROLL
    for (std::size_t j = 0; j < kLanes; ++j) {
      const __m128i first = counter.Take();
      const __m128i second = counter.Take();
      lanes[j] = _mm256_xor_si256(_mm256_set_m128i(second, first), keys[0]);
    }
  }
  ORLENTA_UNROLL
  for (int r = 1; r < 14; ++r) {
    ORLENTA_UNROLL
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] = _mm256_aesenc_epi128(lanes[j], keys[r]);
  }
  ORLENTA_UNROLL
  for (std::size_t j = 0; j < kLanes; ++j) {
    const __m256i stream = _mm256_aesenclast_epi128(lanes[j], keys[14]);
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_xor_si256(text, stream));
  }
}

}  // namespace

bool VaesUsable() {
  static const bool usable = detect();
  return usable;
}

ORLENTA_AES Aes256RoundKeys ExpandAes256Key(const std::uint8_t* key) {
  __m128i k[15];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  // The round constants must be immediates, hence one line each.
  k[2] = nextEven(k[0], _mm_aeskeygenassist_si128(k[1], 0x01));
  k[3] = nextOdd(k[2], k[1]);
  k[4] = nextEven(k[2], _mm_aeskeygenassist_si128(k[3], 0x02));
  k[5] = nextOdd(k[4], k[3]);
  k[6] = nextEven(k[4], _mm_aeskeygenassist_si128(k[5], 0x04));
  k[7] = nextOdd(k[6], k[5]);
  k[8] = nextEven(k[6], _mm_aeskeygenassist_si128(k[7], 0x08));
  k[9] = nextOdd(k[8], k[7]);
  k[10] = nextEven(k[8], _mm_aeskeygenassist_si128(k[9], 0x10));
  k[11] = nextOdd(k[10], k[9]);
  k[12] = nextEven(k[10], _mm_aeskeygenassist_si128(k[11], 0x20));
  k[13] = nextOdd(k[12], k[11]);
  k[14] = nextEven(k[12], _mm_aeskeygenassist_si128(k[13], 0x40));
  Aes256RoundKeys keys;
  std::memcpy(keys.Bytes.data(), k, sizeof k);
  return keys;
}

ORLENTA_VAES void VaesCtrXor(const Aes256RoundKeys& round_keys,
                             const std::array<std::uint8_t, 16>& counter_block, unsigned skip,
                             const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  __m128i keys[15];
  std::memcpy(keys, round_keys.Bytes.data(), sizeof keys);
  __m256i wide[15];
  for (int r = 0; r < 15; ++r) wide[r] = _mm256_broadcastsi128_si256(keys[r]);
  Counter counter{loadBigEndian(counter_block.data()), loadBigEndian(counter_block.data() + 8)};

  const char* text = reinterpret_cast<const char*>(in);
  for (std::size_t line = 0; line < n && line < kFetchAhead; line += kLine) {
    _mm_prefetch(text + line, _MM_HINT_T0);
  }
  std::size_t done = 0;
  if (skip != 0 && n != 0) {  // the rest of a block begun before
    alignas(16) std::uint8_t stream[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(stream), encipherBlock(keys, counter.Take()));
    for (; skip < 16 && done < n; ++skip, ++done) out[done] = in[done] ^ stream[skip];
  }
  for (; n - done >= kBatch; done += kBatch) {
    if (n - done >= kFetchAhead + kBatch) {
      for (std::size_t line = 0; line < kBatch; line += kLine) {
        _mm_prefetch(text + done + kFetchAhead + line, _MM_HINT_T0);
      }
    }
    xorBatch(wide, counter, in + done, out + done);
  }
  if (done < n) {
    // The last, shorter part goes through a whole batch: sixteen blocks at
    // once cost less than the few left one after the other.
    alignas(32) std::uint8_t last[kBatch] = {};
    std::memcpy(last, in + done, n - done);
    xorBatch(wide, counter, last, last);
    std::memcpy(out + done, last, n - done);
  }
}

#else  // OpenSSL does it all

bool VaesUsable() { return false; }
Aes256RoundKeys ExpandAes256Key(const std::uint8_t*) { return {}; }
void VaesCtrXor(const Aes256RoundKeys&, const std::array<std::uint8_t, 16>&, unsigned,
                const std::uint8_t*, std::uint8_t*, std::size_t) {}

#endif

}  // namespace orlenta::tiles
