// Writes the seed corpora of the fuzz targets: fuzz_seeds <folder> makes
// <folder>/<target>/<name> for every target.
#include <zip.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "tiles/pmtiles_format.h"
#include "tiles/store.h"

using namespace orlenta;
namespace fs = std::filesystem;

namespace {

// Wraps a payload in a RIFF header whose little-endian size counts "WEBP" and the payload.
// WebP("a") has size 5, stored as 05 00 00 00, and is 13 bytes long in all.
std::string WebP(std::string_view payload) {
  std::string tile = "RIFF";
  std::uint32_t size = static_cast<std::uint32_t>(payload.size() + 4);
  for (int i = 0; i < 4; ++i) tile.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  tile += "WEBP";
  tile += payload;
  return tile;
}

// Builds a store file by hand, so that it can hold an index the store might not write: 8 bytes of
// magic, the data, the index, then the index length in four little-endian bytes. The data
// therefore starts at offset 8.
std::string StoreBytes(std::string_view data, std::string_view index) {
  std::string out("TILEMAP\x01", 8);
  out += data;
  out += index;
  std::uint32_t n = static_cast<std::uint32_t>(index.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// A PMTiles archive of three tiles (a run of two), its directories plain,
// the tiles in the root directory or in two leaves.
std::string PmTiles(bool leaves) {
  namespace pm = tiles::pmtiles;
  // Two tiles of 13 bytes each, which the offsets and lengths below rely on; another payload
  // length would need new numbers there.
  const std::string data = WebP("a") + WebP("b");
  // The second entry's run gives tiles 1 and 2 the same 13 bytes. Tile 0 is on zoom 0 and tiles 1
  // and 2 on zoom 1, hence MaxZoom below.
  const std::vector<pm::Entry> tiles_entries = {
      {.TileID = 0, .Offset = 0, .Length = 13, .RunLength = 1},
      {.TileID = 1, .Offset = 13, .Length = 13, .RunLength = 2}};
  // Without leaves, leaf_bytes stays empty and the header gets a leaf length of 0.
  std::vector<std::uint8_t> root, leaf_bytes;
  if (leaves) {
    const auto first = pm::EncodeDirectory(std::span(tiles_entries).first(1));
    const auto second = pm::EncodeDirectory(std::span(tiles_entries).subspan(1));
    leaf_bytes = first;
    leaf_bytes.insert(leaf_bytes.end(), second.begin(), second.end());
    // Each pointer carries the first tile ID of its leaf and an offset within the leaf section,
    // where the two leaves lie back to back. No RunLength is named, as PMTiles tells a leaf
    // pointer from a tile entry by a run length of 0.
    const std::vector<pm::Entry> pointers = {
        {.TileID = 0, .Offset = 0, .Length = static_cast<std::uint32_t>(first.size())},
        {.TileID = 1, .Offset = first.size(), .Length = static_cast<std::uint32_t>(second.size())}};
    root = pm::EncodeDirectory(pointers);
  } else {
    root = pm::EncodeDirectory(tiles_entries);
  }
  // The offsets follow the order of the appends below: header, root, metadata, leaves, tiles, with
  // no gaps. A root of 20 bytes without leaves puts the metadata at kHeaderSize + 20 and the tiles
  // at kHeaderSize + 22. Change both places together.
  pm::Header h{.RootOffset = pm::kHeaderSize,
               .RootLength = root.size(),
               .MetadataOffset = pm::kHeaderSize + root.size(),
               .MetadataLength = 2,
               .LeafOffset = pm::kHeaderSize + root.size() + 2,
               .LeafLength = leaf_bytes.size(),
               .TileDataOffset = pm::kHeaderSize + root.size() + 2 + leaf_bytes.size(),
               .TileDataLength = data.size(),
               .InternalCompression = pm::Compression::None,
               .Type = pm::TileType::WebP,
               .MaxZoom = 1};
  const auto header = pm::EncodeHeader(h);
  std::string out(header.begin(), header.end());
  out.append(root.begin(), root.end());
  out += "{}";
  out.append(leaf_bytes.begin(), leaf_bytes.end());
  return out + data;
}

// A store file written by the store itself.
std::string WrittenStore(const std::map<std::string, std::string>& tiles) {
  auto path = fuzz::ScratchDir() / "seed.dat";
  // The path is the same on each call, so a file from an earlier call must go before the store
  // opens it.
  fs::remove(path);
  auto store = tiles::Store::OpenStore(path, fuzz::FuzzKey());
  if (!store) fuzz::Fail("seed store did not open");
  std::map<std::string, tiles::Bytes> batch;
  for (const auto& [key, data] : tiles) batch[key] = tiles::Bytes(data.begin(), data.end());
  if (!(*store)->Append(batch)) fuzz::Fail("seed store append failed");
  (void)(*store)->Close();
  // Read after Close, so the seed is the file as the store leaves it.
  return fuzz::ReadBytes(path);
}

constexpr time_t kSeedTime = 1735689600;  // 2025-01-01T00:00:00Z

// One archive entry. A name ending in a slash makes a folder, and its data is then ignored.
struct ZipItem {
  std::string name;
  std::string data;
  bool deflate = false;
};

// Builds an archive with libzip and returns its bytes. With no items libzip leaves no file on
// close, so the result is an empty string.
std::string Zip(const std::vector<ZipItem>& items) {
  auto path = fuzz::ScratchDir() / "seed.zip";
  fs::remove(path);
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (archive == nullptr) fuzz::Fail("seed zip did not open");
  for (const auto& item : items) {
    zip_int64_t index = -1;
    if (item.name.ends_with('/')) {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument, 0, leaves the buffer with the caller. libzip reads it only in
      // zip_close, so the items must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, item.data.data(), item.data.size(), 0);
      index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                               item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // A fixed time instead of the clock's, so that the same seeds come out
    // of every run and the smoke run replays the same inputs.
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kSeedTime, 0);
  }
  // The archive is written here, so reading it back has to come after.
  if (zip_close(archive) != 0) fuzz::Fail("seed zip did not close");
  return fuzz::ReadBytes(path);
}

// Makes the target's folder when needed and replaces a seed of the same name, so a second run into
// the same folder works.
void Put(const fs::path& dir, std::string_view name, std::string_view bytes) {
  fs::create_directories(dir);
  fuzz::WriteBytes(dir / name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  fs::path out = argv[1];

  fs::path store = out / "fuzz_store";
  Put(store, "empty", StoreBytes("", "{}"));
  Put(store, "null-index", StoreBytes("", "null"));
  // The length is given because the text holds NUL bytes; without it the string would end after
  // five.
  Put(store, "zip-magic", std::string("PK\x03\x04\x14\0\0\0\0\0\0\0", 12));
  // The data fills bytes 8 to 11, while this entry claims 10 to 13 and so runs into the index.
  Put(store, "out-of-bounds", StoreBytes("abcd", R"({"m/1/2/3.webp":{"offset":10,"size":4}})"));
  // Two keys name the same eight bytes, and one entry has an extra member.
  Put(store, "shared-bytes",
      StoreBytes("abcdefgh", R"({"a":{"offset":8,"size":8},"b/c":{"offset":8,"size":8,"x":1}})"));
  Put(store, "written",
      WrittenStore({{"m1/12/3402/1550.webp", WebP("one")},
                    {"m1/12/3402/1551.webp", WebP("two")},
                    {"nomap", "plain"},
                    {"/lead/x", "y"}}));

  fs::path import = out / "fuzz_import";
  // Varied spellings of tile names: under an extra top folder, with an upper-case extension and
  // deflated data, as a bare folder, and with backslashes.
  Put(import, "tiles",
      Zip({{"top/m1/12/3402/1550.webp", WebP("a")},
           {"m1/12/3402/1551.WEBP", WebP("b"), true},
           {"m1/", ""},
           {"m1\\12\\3402\\1552.webp", WebP("c")}}));
  // Mixes a plain tile with names that have a non-numeric part, a ".." or a space, and with a
  // .webp name whose data is not WebP.
  Put(import, "mixed",
      Zip({{"readme.txt", "hello"},
           {"m1/12/3402/abc.webp", WebP("d")},
           {"m1/../12/3/4.webp", WebP("e")},
           {"m 1/1/2/3.webp", WebP("f")},
           {"m1/1/2/3.webp", "\x89PNG not webp", true},
           {"m1/1/2/4.webp", WebP("g")}}));
  Put(import, "empty", Zip({}));

  fs::path pmtiles = out / "fuzz_pmtiles";
  Put(pmtiles, "root", PmTiles(false));
  Put(pmtiles, "leaves", PmTiles(true));

  fs::path config = out / "fuzz_config";
  // The blank ingress hostname comes before a real one, and a top-level hostname competes with
  // both.
  Put(config, "full",
      "token: eyJhIjoiYWJjZGVmIn0\ntunnel: 6ff42ae2-765d-4adf-8112-31c55c1551ef\n"
      "ingress:\n  - hostname: \" \"\n  - hostname: tiles.example.org\n    service: "
      "http://localhost:8080\n"
      "  - service: http_status:404\nhostname: other.example.org\nmapUrl: "
      "https://viewer.example.org/\n");
  Put(config, "comments", "# nothing here\n");
  Put(config, "wrong-shape", "tunnel: [a, b]\ntoken: secret-token-value\n");
  Put(config, "flow", "{token: '  spaced  ', mapUrl: \"  \", extra: {a: 1}}");
  // The doubled backslash leaves the escape for the YAML parser to decode, not the C++ compiler.
  Put(config, "anchors", "base: &b {hostname: h}\ningress: [*b, {hostname: \"\\u4e2d\"}]\n");

  fs::path state = out / "fuzz_remote_state";
  Put(state, "record",
      "{\n  \"baseUrl\": \"https://tiles.example.org/base/\",\n  \"checkedAt\": "
      "\"2025-06-01T08:30:00+08:00\",\n"
      "  \"tiles\": {\n    \"m/1/2/3.webp\": {\n      \"etag\": \"W/\\\"abc\\\"\",\n      "
      "\"size\": 1234\n    },\n"
      "    \"m/1/2/4.webp\": {\n      \"etag\": \"\",\n      \"size\": -1\n    }\n  }\n}");
  Put(state, "null-tiles", R"({"baseUrl":"","checkedAt":"","tiles":null,"other":[1,2]})");
  Put(state, "no-tiles", R"({"checkedAt":"x","baseUrl":"http://h"})");
  // The size is 2^53 + 1, the first whole number a double cannot hold, so a reader going through
  // double would get 9007199254740992.
  Put(state, "unicode",
      R"({"baseUrl":"http://h/\u4e2d","tiles":{"\u0000k":{"size":9007199254740993,"etag":"\ud83d\ude00"}}})");

  fs::path http = out / "fuzz_local_server";
  Put(http, "get", "GET /m/1/2/3.webp HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Put(http, "head", "HEAD /m/1/2/3.webp HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Four requests on one connection. The HEAD sits before another request, so its answer's head is
  // followed directly by the next. The last path comes down to /m/1/2/3.webp once its dot and
  // empty segments are resolved.
  Put(http, "pipelined",
      "GET /m/1/2/3.webp HTTP/1.1\r\nHost: a\r\n\r\nHEAD /m/large.bin HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: a\r\n\r\nGET /m/./1//2/../2/3.webp?x=1 HTTP/1.1\r\nHost: "
      "a\r\n\r\n");
  Put(http, "http10",
      "GET /m/large.bin HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  Put(http, "absolute",
      "GET http://localhost:8080/m/1/2/3.webp HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The second request starts right after the five body bytes, so a server that miscounts the body
  // reads it from the wrong place.
  Put(http, "body",
      "POST /m/1/2/3.webp HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  // A second request follows one that asks to close, and must get no answer.
  Put(http, "close",
      "GET /%2e%2e/m/1/2/3.webp HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET / "
      "HTTP/1.1\r\n\r\n");
  Put(http, "bad-escape", "GET /m/%zz HTTP/1.1\r\nHost: a\r\n\r\n");
  Put(http, "garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03");
  Put(http, "crlf-redirect", "GET /a/../%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  return 0;
}
