// Fixtures for the tile storage tests: keys, store files and
// zip archives built byte by byte (so damaged and lying ones can be made too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch_dir.h"
#include "support/test_files.h"
#include "tiles/store.h"

namespace orlenta::tiles::fixtures {

// The general fixtures, named here for the tile suites that use them all.
using orlenta::testing::ReadFile;
using orlenta::testing::ScratchDir;
using orlenta::testing::WriteFile;

StoreKey TestKey();
StoreKey OtherKey();

Bytes ToBytes(std::string_view text);

// A minimal WebP-signed tile: "RIFF" size "WEBP" then a payload.
Bytes FakeWebP(std::string_view payload);
// The same as text, for zip items and files.
std::string FakeWebPText(std::string_view payload);

// AES-CTR computed from single-block ECB encryptions, independent of the
// code under test.
Bytes ReferenceCtr(const StoreKey& key, std::span<const std::uint8_t> data);

// magic + data + index + little-endian index length.
std::string StoreFileBytes(std::string_view data, std::string_view index);
// `v` as the 4 little-endian bytes of the index length field.
std::string Le32(std::uint32_t v);
// `plain` enciphered as a store holds it under TestKey (by ReferenceCtr).
std::string SealedText(std::string_view plain);

// The store at `path`, or a failure showing why it did not open (and null).
std::shared_ptr<Store> MustOpen(const std::filesystem::path& path, const StoreKey& key = TestKey());

struct ZipItem {
  std::string name{};
  std::string data{};
  bool deflate = false;
  std::optional<std::uint32_t> crc{};            // recorded CRC; computed when absent
  std::optional<std::uint64_t> declared_size{};  // recorded size; the real one when absent
  bool directory = false;                        // marked as a folder in its attributes
};

// Writes a zip archive (zip64 end records when needed) to path.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipItem>& items);
// Writes the same entries as files under root (names and data only).
void WriteTree(const std::filesystem::path& root, const std::vector<ZipItem>& items);

}  // namespace orlenta::tiles::fixtures
