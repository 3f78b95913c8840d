/*
 * Generates tile bodies and hands each to libzip as a heap copy; the entries are compressed and
 * written only when the archive is closed at the end.
 */
#include "package.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace orlenta::bench {
namespace {

// Half random, half repetitive: deflate has something to do both ways.
std::string tileBody(std::mt19937_64& rng) {
  std::string body(2048 + rng() % 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = i < body.size() / 2 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 7);
  }
  body.replace(0, 4, "RIFF");
  body.replace(8, 4, "WEBP");
  return body;
}

}  // namespace

void MakePackage(const std::filesystem::path& path, int tiles) {
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (zip == nullptr) throw std::runtime_error("zip_open");
  // Seeded with the count, so equal counts give equal bodies.
  std::mt19937_64 rng(tiles);
  for (int i = 0; i < tiles; ++i) {
    std::string body = tileBody(rng);
    // Must come from malloc: the final 1 passed to zip_source_buffer makes libzip release it with
    // free(). The copy is needed because zip_close reads it after body is gone.
    void* copy = std::malloc(body.size());
    std::memcpy(copy, body.data(), body.size());
    zip_source_t* source = zip_source_buffer(zip, copy, body.size(), 1);
    // The last two numbers alone keep names unique; i = 1000 gives pkg/bench/15/3/232.webp.
    const std::string name = fmt::format("pkg/bench/{}/{}/{}.webp", 14 + i % 3, i / 256, i % 256);
    if (source == nullptr || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error(zip_strerror(zip));
    }
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close");
}

}  // namespace orlenta::bench
