/*
 * Packs and unpacks whole byte spans in memory by running zlib's streaming calls in a loop. Each
 * round makes sure there is output space, lets feed supply the next input piece, runs zlib and
 * works out from the output pointer how much has been written. Both directions stop at
 * Z_STREAM_END; unpacking also stops once the limit is passed.
 */
#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace orlenta::base {
namespace {

// zlib counts in unsigned int; longer spans go through in pieces.
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();

// Hands zlib the next piece of `data` once it has used up the last one.
void feed(z_stream& z, std::span<const std::uint8_t> data, std::size_t& fed) {
  // A new piece replaces next_in, so the previous one must be used up first.
  if (z.avail_in != 0 || fed == data.size()) return;
  const std::size_t piece = std::min(data.size() - fed, kMaxChunk);
  z.next_in = const_cast<Bytef*>(data.data() + fed);
  z.avail_in = static_cast<uInt>(piece);
  fed += piece;
}

}  // namespace

std::vector<std::uint8_t> GzipCompress(std::span<const std::uint8_t> data) {
  z_stream z{};
  // 15 + 16: zlib's default window, with a gzip wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(64);
  std::size_t fed = 0;
  std::size_t got = 0;
  for (int status = Z_OK; status != Z_STREAM_END;) {
    if (got == out.size()) out.resize(out.size() * 2);
    feed(z, data, fed);
    z.next_out = out.data() + got;
    z.avail_out = static_cast<uInt>(std::min(out.size() - got, kMaxChunk));
    // Z_FINISH may only come once the last piece is handed over, and is repeated until zlib
    // reports the end.
    status = deflate(&z, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    got = static_cast<std::size_t>(z.next_out - out.data());
  }
  deflateEnd(&z);
  out.resize(got);
  return out;
}

Result<std::vector<std::uint8_t>> GzipDecompress(std::span<const std::uint8_t> data,
                                                 std::size_t limit) {
  z_stream z{};
  // 15 + 32: either wrapper, told by its header.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return Fail("gzip: out of memory");
  // The one byte beyond the limit reveals an oversized result: for 100 packed bytes and a limit of
  // 1000 the buffer gets min(1000, max(400, 4096)) + 1 = 1001 bytes, and filling them all ends the
  // loop as an error.
  std::vector<std::uint8_t> out(std::min(limit, std::max<std::size_t>(data.size() * 4, 4096)) + 1);
  std::size_t fed = 0;
  std::size_t got = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END && got <= limit) {
    if (got == out.size()) out.resize(std::min(limit + 1, out.size() * 2));
    feed(z, data, fed);
    z.next_out = out.data() + got;
    z.avail_out = static_cast<uInt>(std::min(out.size() - got, kMaxChunk));
    status = inflate(&z, Z_NO_FLUSH);
    got = static_cast<std::size_t>(z.next_out - out.data());
    // Output space was ensured above, so no progress with all input used means a truncated stream.
    if (status == Z_BUF_ERROR && z.avail_in == 0 && fed == data.size()) {
      inflateEnd(&z);
      return Fail("gzip: stream ends early");
    }
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      const std::string reason = z.msg != nullptr ? z.msg : "damaged stream";
      inflateEnd(&z);
      return Fail("gzip: " + reason);
    }
  }
  inflateEnd(&z);
  if (got > limit) {
    return Fail(fmt::format("gzip: more than {} bytes unpacked", limit), ErrorKind::EntryTooLarge);
  }
  out.resize(got);
  return out;
}

}  // namespace orlenta::base
