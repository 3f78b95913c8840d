// Tile archives for the import and export tests, written byte by byte
// (PMTiles) or through SQLite's own interface (MBTiles), independent of the
// code under test, so damaged and odd ones can be made too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orlenta::tiles::fixtures {

struct MbTilesRow {
  std::int64_t zoom = 0, column = 0, row = 0;  // TMS: row 0 is the southmost
  std::string data{};
};

struct MbTilesFile {
  std::vector<std::pair<std::string, std::string>> metadata{};
  std::vector<MbTilesRow> tiles{};
  bool tiles_as_view = false;  // a view over map and images tables, as some tools write
  bool without_tiles = false;  // no tiles table or view at all
};

void WriteMbTiles(const std::filesystem::path& path, const MbTilesFile& file);
// Every row of the file's tiles, in (zoom, column, row) order.
std::vector<MbTilesRow> ReadMbTiles(const std::filesystem::path& path);
// The value of one metadata name, empty when absent.
std::string ReadMbTilesMetadata(const std::filesystem::path& path, const std::string& name);

struct PmTilesRun {
  std::uint64_t tile_id = 0;
  std::uint32_t run_length = 1;
  std::string data{};  // runs with equal data share their bytes
};

struct PmTilesFile {
  std::vector<PmTilesRun> runs{};  // ascending tile ids
  std::size_t leaf_entries = 0;    // > 0: leaf directories of that many entries
  std::uint8_t version = 3;
  std::uint8_t tile_type = 4;  // WebP
  bool gzip_directories = true;
};

// The whole archive: header, root directory, metadata, leaves, tile data.
std::string PmTilesBytes(const PmTilesFile& file);
inline constexpr std::size_t kPmTilesRootOffsetField = 8;
inline constexpr std::size_t kPmTilesLeafLengthField = 48;

}  // namespace orlenta::tiles::fixtures
