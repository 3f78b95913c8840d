/*
 * Converts the structs of the PMTiles layout to bytes and back: the fixed header, the varint
 * directories and the tile ids. Each encoder has a decoder that mirrors it, so a change to a
 * field's place or a column's order must be made in both. The header pair goes through put and
 * get, the directory pair through putVarint and VarintReader, the id pair through idsBelow and
 * rotate. Nothing is kept between calls.
 */
#include "tiles/pmtiles_format.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orlenta::tiles::pmtiles {
namespace {

constexpr std::array<std::uint8_t, 7> kMagic = {'P', 'M', 'T', 'i', 'l', 'e', 's'};

// Low byte first whatever the machine's own order, and one byte at a time, so `at` needs no
// alignment: the header has 4-byte fields at 102 and 119. A negative value goes through its
// unsigned form, so -1 gives four bytes of 0xff.
template <class T>
void put(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    at[i] = static_cast<std::uint8_t>(static_cast<std::make_unsigned_t<T>>(value) >> (8 * i));
  }
}

template <class T>
T get(const std::uint8_t* at) {
  std::make_unsigned_t<T> value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<std::make_unsigned_t<T>>(at[i]) << (8 * i);
  }
  return static_cast<T>(value);
}

// Seven bits a byte, lowest first, the top bit set on each byte but the last. 300 is written as
// 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 is 2. Zero still takes
// one byte.
void putVarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Reads varints from a directory's bytes; the first fault sticks.
class VarintReader {
 public:
  explicit VarintReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t Next() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      // at_ stays at the end, so later calls give 0 here too, and DecodeDirectory can ask failed()
      // once after its loops.
      if (at_ == bytes_.size()) {
        failed_ = true;
        return 0;
      }
      const std::uint8_t byte = bytes_[at_++];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    failed_ = true;  // longer than any 64-bit value
    return 0;
  }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Tiles on the levels above z: (4^z - 1) / 3.
std::uint64_t idsBelow(int z) { return ((std::uint64_t{1} << (2 * z)) - 1) / 3; }

// One step of the Hilbert curve's turn: the quadrant's frame back to the
// parent's.
void rotate(std::uint64_t n, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx,
            std::uint64_t ry) {
  if (ry != 0) return;
  if (rx == 1) {
    x = n - 1 - x;
    y = n - 1 - y;
  }
  std::swap(x, y);
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<std::uint8_t, kHeaderSize> b{};
  std::copy(kMagic.begin(), kMagic.end(), b.begin());
  b[7] = h.Version;
  put(&b[8], h.RootOffset);
  put(&b[16], h.RootLength);
  put(&b[24], h.MetadataOffset);
  put(&b[32], h.MetadataLength);
  put(&b[40], h.LeafOffset);
  put(&b[48], h.LeafLength);
  put(&b[56], h.TileDataOffset);
  put(&b[64], h.TileDataLength);
  put(&b[72], h.AddressedTiles);
  put(&b[80], h.TileEntries);
  put(&b[88], h.TileContents);
  b[96] = h.Clustered ? 1 : 0;
  b[97] = static_cast<std::uint8_t>(h.InternalCompression);
  b[98] = static_cast<std::uint8_t>(h.TileCompression);
  b[99] = static_cast<std::uint8_t>(h.Type);
  b[100] = h.MinZoom;
  b[101] = h.MaxZoom;
  put(&b[102], h.West);
  put(&b[106], h.South);
  put(&b[110], h.East);
  put(&b[114], h.North);
  b[118] = h.CenterZoom;
  put(&b[119], h.CenterLongitude);
  put(&b[123], h.CenterLatitude);
  return b;
}

base::Result<Header> DecodeHeader(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), b.begin())) {
    return base::Fail("not a PMTiles header", base::ErrorKind::BadFormat);
  }
  Header h;
  h.Version = b[7];
  h.RootOffset = get<std::uint64_t>(&b[8]);
  h.RootLength = get<std::uint64_t>(&b[16]);
  h.MetadataOffset = get<std::uint64_t>(&b[24]);
  h.MetadataLength = get<std::uint64_t>(&b[32]);
  h.LeafOffset = get<std::uint64_t>(&b[40]);
  h.LeafLength = get<std::uint64_t>(&b[48]);
  h.TileDataOffset = get<std::uint64_t>(&b[56]);
  h.TileDataLength = get<std::uint64_t>(&b[64]);
  h.AddressedTiles = get<std::uint64_t>(&b[72]);
  h.TileEntries = get<std::uint64_t>(&b[80]);
  h.TileContents = get<std::uint64_t>(&b[88]);
  h.Clustered = b[96] == 1;
  // Any byte value converts, even one with no enumerator, so callers must compare against the
  // values they support.
  h.InternalCompression = static_cast<Compression>(b[97]);
  h.TileCompression = static_cast<Compression>(b[98]);
  h.Type = static_cast<TileType>(b[99]);
  h.MinZoom = b[100];
  h.MaxZoom = b[101];
  h.West = get<std::int32_t>(&b[102]);
  h.South = get<std::int32_t>(&b[106]);
  h.East = get<std::int32_t>(&b[110]);
  h.North = get<std::int32_t>(&b[114]);
  h.CenterZoom = b[118];
  h.CenterLongitude = get<std::int32_t>(&b[119]);
  h.CenterLatitude = get<std::int32_t>(&b[123]);
  return h;
}

std::vector<std::uint8_t> EncodeDirectory(std::span<const Entry> entries) {
  std::vector<std::uint8_t> out;
  out.reserve(entries.size() * 6 + 8);
  putVarint(out, entries.size());
  std::uint64_t last_id = 0;
  for (const auto& e : entries) {
    // Relies on ascending ids: a smaller id after a larger one would wrap to a huge delta. Ids 5,
    // 6, 9 become 5, 1, 3.
    putVarint(out, e.TileID - last_id);
    last_id = e.TileID;
  }
  for (const auto& e : entries) putVarint(out, e.RunLength);
  for (const auto& e : entries) putVarint(out, e.Length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool follows =
        i > 0 && entries[i].Offset == entries[i - 1].Offset + entries[i - 1].Length;
    // The +1 keeps 0 free as the mark for adjoining bytes. Entries at offset 0 with length 100, at
    // 100 with length 50, and at 0 again are written as 1, 0, 1.
    putVarint(out, follows ? 0 : entries[i].Offset + 1);
  }
  return out;
}

base::Result<std::vector<Entry>> DecodeDirectory(std::span<const std::uint8_t> bytes,
                                                 std::size_t max_entries) {
  VarintReader in(bytes);
  const std::uint64_t count = in.Next();
  if (in.failed()) return base::Fail("directory cut off", base::ErrorKind::BadFormat);
  // Each entry takes at least four bytes; a count beyond that is a lie.
  if (count > max_entries || count > bytes.size() / 4) {
    return base::Failf("directory of {} entries in {} bytes", count, bytes.size());
  }
  std::vector<Entry> entries(count);
  std::uint64_t id = 0;
  for (auto& e : entries) {
    const std::uint64_t delta = in.Next();
    // Tested before adding, as a wrapped sum would look like a valid small id.
    if (delta > UINT64_MAX - id) return base::Fail("tile id out of range");
    id += delta;
    e.TileID = id;
  }
  auto next32 = [&](std::uint32_t& field) {
    const std::uint64_t value = in.Next();
    if (value > UINT32_MAX) return false;
    field = static_cast<std::uint32_t>(value);
    return true;
  };
  for (auto& e : entries) {
    if (!next32(e.RunLength)) return base::Fail("run length out of range");
  }
  for (auto& e : entries) {
    if (!next32(e.Length)) return base::Fail("length out of range");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t value = in.Next();
    if (value == 0 && i > 0) {
      entries[i].Offset = entries[i - 1].Offset + entries[i - 1].Length;
    } else if (value == 0) {
      return base::Fail("first offset refers to no previous entry");
    } else {
      entries[i].Offset = value - 1;
    }
  }
  // Must come before the entries are handed out: past the end the reader gives zeros, which pass
  // for real run lengths and lengths.
  if (in.failed()) return base::Fail("directory cut off", base::ErrorKind::BadFormat);
  return entries;
}

// Goes from the largest quadrant down, adding s * s tiles for each quadrant the curve passes
// before this one. (3 * rx) ^ ry numbers the quadrants (0,0), (0,1), (1,1), (1,0) as 0 to 3. For z
// 1, x 1, y 0: s is 1, d becomes 3, and the id is 1 + 3 = 4. At zoom 0 the loop does not run and
// the id is 0.
std::uint64_t TileIdOf(const TilePosition& p) {
  const std::uint64_t n = std::uint64_t{1} << p.Z;
  std::uint64_t x = p.X, y = p.Y, d = 0;
  for (std::uint64_t s = n / 2; s > 0; s /= 2) {
    const std::uint64_t rx = (x & s) != 0 ? 1 : 0;
    const std::uint64_t ry = (y & s) != 0 ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    rotate(n, x, y, rx, ry);
  }
  return idsBelow(p.Z) + d;
}

TilePosition PositionOf(std::uint64_t tile_id) {
  for (int z = 0; z <= kMaxZoom; ++z) {
    const std::uint64_t level = std::uint64_t{1} << (2 * z);
    const std::uint64_t first = idsBelow(z);
    // The subtraction cannot wrap, because an id below `first` would have matched an earlier
    // level. Id 5 passes level 0 (id 0) and level 1 (ids 1 to 4) and is the first of level 2.
    if (tile_id - first >= level) continue;
    std::uint64_t t = tile_id - first, x = 0, y = 0;
    for (std::uint64_t s = 1; s < (std::uint64_t{1} << z); s *= 2) {
      // Undoes TileIdOf from the smallest square up, using two bits of t a round. Id 4 gives t =
      // 3, so rx is 1 and ry is 1 & (3 ^ 1) = 0: x 1, y 0 again.
      const std::uint64_t rx = 1 & (t / 2);
      const std::uint64_t ry = 1 & (t ^ rx);
      rotate(s, x, y, rx, ry);
      x += s * rx;
      y += s * ry;
      t /= 4;
    }
    return {z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  }
  return {-1, 0, 0};
}

}  // namespace orlenta::tiles::pmtiles
