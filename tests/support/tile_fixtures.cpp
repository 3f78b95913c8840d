/*
 * Builds inputs and expected results for tile tests: keys, small tiles, enciphered text, store
 * files, directory trees and zip archives. Binary layouts are composed in strings, with numbers
 * appended lowest byte first by a few shared helpers. StoreFileBytes lays out its arguments as
 * given, so text meant to be enciphered has to pass through SealedText first. WriteZip and
 * WriteTree take the same items, so one list can supply both an archive and a folder.
 */
#include "support/tile_fixtures.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "base/files.h"
#include "support/expect_ok.h"

namespace orlenta::tiles::fixtures {
namespace fs = std::filesystem;

// The 32-character key fits AES-256. The first two blocks use counters ending in fe and ff; the
// third, from byte 32 on, has its low eight bytes at zero and the 0x80 raised to 0x81. Data must
// therefore be longer than 32 bytes to meet the carry.
StoreKey TestKey() {
  StoreKey key;
  key.Key = "0123456789abcdefghijklmnopqrstuv";
  // Low bytes near a carry, so that a tile crosses it.
  key.IV = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
  return key;
}

// Keeps the IV of TestKey, so results differ through the key alone.
StoreKey OtherKey() {
  StoreKey key = TestKey();
  key.Key = "vutsrqponmlkjihgfedcba9876543210";
  return key;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes FakeWebP(std::string_view payload) {
  std::string text = "RIFF";
  // The RIFF size counts "WEBP" and the payload but not the eight bytes before them: "abc" gives 7
  // in a tile of 15 bytes.
  const auto size = static_cast<std::uint32_t>(payload.size() + 4);
  for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>(size >> (8 * i)));
  text += "WEBP";
  text += payload;
  return ToBytes(text);
}

std::string FakeWebPText(std::string_view payload) {
  const Bytes tile = FakeWebP(payload);
  return std::string(tile.begin(), tile.end());
}

// Encrypts successive counter values and XORs them over the data, so the same call also deciphers.
// The output is as long as the input, and a short last block uses just the start of its keystream.
Bytes ReferenceCtr(const StoreKey& key, std::span<const std::uint8_t> data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.Key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  auto counter = key.IV;
  Bytes out(data.begin(), data.end());
  for (std::size_t at = 0; at < out.size(); at += 16) {
    unsigned char stream[16];
    int len = 0;
    EVP_EncryptUpdate(ctx, stream, &len, counter.data(), 16);
    for (std::size_t i = 0; i < 16 && at + i < out.size(); ++i) out[at + i] ^= stream[i];
    // Adds one to the counter as a big-endian 128-bit number, moving left only while a byte wraps
    // to zero: 00 ff becomes 01 00, and all ff becomes all zero.
    for (int i = 15; i >= 0 && ++counter[static_cast<std::size_t>(i)] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

namespace {
void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

std::string rawDeflate(std::string_view data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib header or checksum, the form zip
  // entries hold.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace

std::string StoreFileBytes(std::string_view data, std::string_view index) {
  std::string s(reinterpret_cast<const char*>(kStoreMagic.data()), kStoreMagic.size());
  s += data;
  s += index;
  // Counts the index alone, not the magic or the data: a 5-byte index makes the file end in 05 00
  // 00 00.
  put32(s, static_cast<std::uint32_t>(index.size()));
  return s;
}

std::string Le32(std::uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

std::string SealedText(std::string_view plain) {
  const Bytes sealed = ReferenceCtr(TestKey(), ToBytes(plain));
  return std::string(sealed.begin(), sealed.end());
}

std::shared_ptr<Store> MustOpen(const fs::path& path, const StoreKey& key) {
  return orlenta::testing::ExpectValue(Store::OpenStore(path, key));
}

void WriteTree(const fs::path& root, const std::vector<ZipItem>& items) {
  for (const auto& item : items) {
    fs::create_directories((root / item.name).parent_path());
    orlenta::testing::WriteFile(root / item.name, item.data);
  }
}

// Each item's local header and body go straight to the file, while its central record is collected
// in memory and written after the last body.
void WriteZip(const fs::path& path, const std::vector<ZipItem>& items) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string central;
  std::uint64_t offset = 0;
  for (const auto& item : items) {
    const std::string body = item.deflate ? rawDeflate(item.data) : item.data;
    // The CRC covers the uncompressed data. An overridden CRC or size changes just the recorded
    // field; the compressed size and the offsets stay true, so a reader can still find each entry.
    const auto crc = item.crc.value_or(static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size()))));
    const auto size = static_cast<std::uint32_t>(item.declared_size.value_or(item.data.size()));
    const std::uint16_t method = item.deflate ? 8 : 0;
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 20);
    put16(local, 0);
    put16(local, method);
    put32(local, 0);  // time, date
    put32(local, crc);
    put32(local, static_cast<std::uint32_t>(body.size()));
    put32(local, size);
    put16(local, static_cast<std::uint32_t>(item.name.size()));
    put16(local, 0);
    local += item.name;
    out << local << body;

    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made by Unix
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(item.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The upper half of the attributes holds the Unix mode: a directory with 755 or a regular file
    // with 644.
    put32(central, (item.directory ? 0040755u : 0100644u) << 16);
    // Where this item's local header starts; `offset` moves past the item only afterwards.
    put32(central, static_cast<std::uint32_t>(offset));
    central += item.name;
    offset += local.size() + body.size();
  }
  std::string tail;
  const std::uint64_t count = items.size();
  // 0xffff in the 16-bit count means "see the zip64 record", so 65535 items already need one,
  // while 65534 still fit the plain field.
  if (count > 0xfffe) {
    const std::uint64_t zip64_at = offset + central.size();
    put32(tail, 0x06064b50);
    // The record's size without its signature and this field: 2 + 2 + 4 + 4 and four 8-byte
    // numbers make 44.
    put64(tail, 44);
    put16(tail, 45);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, count);
    put64(tail, count);
    put64(tail, central.size());
    put64(tail, offset);
    put32(tail, 0x07064b50);
    put32(tail, 0);
    // The locator leads readers to the zip64 record, which starts directly after the central
    // directory.
    put64(tail, zip64_at);
    put32(tail, 1);
  }
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, count > 0xfffe ? 0xffff : static_cast<std::uint32_t>(count));
  put16(tail, count > 0xfffe ? 0xffff : static_cast<std::uint32_t>(count));
  put32(tail, static_cast<std::uint32_t>(central.size()));
  put32(tail, static_cast<std::uint32_t>(offset));
  put16(tail, 0);
  out << central << tail;
}

}  // namespace orlenta::tiles::fixtures
