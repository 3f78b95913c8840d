/*
 * Checks the reading side of the tile store from the file inwards: the frame and index that
 * opening accepts, the tiles and figures an open store answers, and the mapped ranges that tiles
 * are read from. Most inputs are built byte by byte, with 8 bytes of magic, the tile data, the
 * index text and a 4-byte little-endian index length, so that each case can break one part alone.
 * Error texts are compared too, which makes their wording part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <simdjson.h>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"
#include "tiles/store_file.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StoreOpen, ValidatesTheFileFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: opens; ends with "：": a prefix
  };
  // The length is given because the text holds zero bytes, where a plain literal would end. The
  // rest of the frame built on it is in order, so only the magic can be refused.
  const std::string pk("PK\x03\x04\x14\x00\x00\x00", 8);
  // With the data "abc" the tiles occupy bytes 8 to 10 and the index starts at 11. An entry may
  // end exactly there (8 + 3 = 11) but not one byte later (9 + 3 = 12), and may not start below 8,
  // inside the magic. Text or numbers that cannot be read give the damaged-index error; readable
  // entries out of range give the error that names their key.
  const Case cases[] = {
      {"eleven bytes", std::string(11, 'x'), "地图数据文件太小（11 字节），不是合法的数据文件"},
      {"index length zero", StoreFileBytes("", ""), "地图数据文件索引已损坏："},
      {"empty index", StoreFileBytes("", "{}"), ""},
      {"null index", StoreFileBytes("", "null"), ""},
      {"length one past size - 12",
       StoreFileBytes("", "{}").substr(0, 10) + std::string("\x03\0\0\0", 4),
       "地图数据文件索引长度非法（3 字节），文件已损坏"},
      {"zip magic", pk + "{}" + std::string("\x02\0\0\0", 4),
       "地图数据文件魔数不匹配（\"PK\\x03\\x04\\x14\\x00\\x00\\x00\"），可能不是本程序的数据文件"},
      {"array index", StoreFileBytes("", "[]"), "地图数据文件索引已损坏："},
      {"trailing text", StoreFileBytes("", "{} x"), "地图数据文件索引已损坏："},
      {"offset over 32 bits", StoreFileBytes("", R"({"a/1":{"offset":4294967296,"size":0}})"),
       "地图数据文件索引已损坏："},
      {"negative size", StoreFileBytes("abc", R"({"a/1":{"offset":8,"size":-1}})"),
       "地图数据文件索引已损坏："},
      {"offset below 8", StoreFileBytes("abc", R"({"a/1":{"offset":7,"size":1}})"),
       "地图数据文件索引条目越界：a/1"},
      {"missing offset", StoreFileBytes("abc", R"({"a/1":{"size":1}})"),
       "地图数据文件索引条目越界：a/1"},
      {"ends at the index", StoreFileBytes("abc", R"({"a/1":{"offset":8,"size":3,"etag":"x"}})"),
       ""},
      {"one byte into the index", StoreFileBytes("abc", R"({"a/1":{"offset":9,"size":3}})"),
       "地图数据文件索引条目越界：a/1"},
      {"leading zero", StoreFileBytes("abc", R"({"a/1":{"offset":08,"size":3}})"),
       "地图数据文件索引已损坏："},
      {"fraction", StoreFileBytes("abc", R"({"a/1":{"offset":8.5,"size":3}})"),
       "地图数据文件索引已损坏："},
      {"unterminated", StoreFileBytes("abc", R"({"a/1":{"offset":8,"size":3})"),
       "地图数据文件索引已损坏："},
      {"second entry bad",
       StoreFileBytes("abc", R"({"a/1":{"offset":8,"size":3},"a/2":{"offset":7,"size":1}})"),
       "地图数据文件索引条目越界：a/2"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "store.dat";
    WriteFile(path, c.bytes);
    auto store = Store::OpenStore(path, TestKey());
    if (c.error.empty()) {
      EXPECT_OK(store);
    } else if (c.error.ends_with("：")) {
      ASSERT_FALSE(store.has_value());
      EXPECT_THAT(store.error().text(), StartsWith(c.error));
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().text(), c.error);
    }
  }
}

// The writer's compact form and any other spelling of the same index must
// read alike (the compact form has a reader of its own).
TEST(StoreIndexRead, CompactAndOtherSpellingsAgree) {
  // The first key comes twice with different values, and the later one must win: two entries
  // remain, and a/1/2/3.webp reads as offset 9, size 2.
  const std::string compact =
      R"({"a/1/2/3.webp":{"offset":8,"size":3},"b/1":{"offset":4294967295,"size":0},"a/1/2/3.webp":{"offset":9,"size":2}})";
  // The same index with white space, an escaped slash, members in the other order, an unknown
  // member and a null size, which must read as 0.
  const std::string spelled =
      " { \"a\\/1/2/3.webp\" : {\"size\":3, \"offset\":8, \"etag\":\"x\"},\n"
      "\"b/1\":{\"offset\":4294967295,\"size\":null}, \"a/1/2/3.webp\":{\"size\":2,\"offset\":9} "
      "} ";
  for (const std::string* text : {&compact, &spelled}) {
    // Read is given the length and asks for the bytes it wants by position. It has no store file
    // to compare with, so the largest 32-bit offset is accepted here, where opening a store would
    // check it against the file.
    auto index = StoreIndex::Read(text->size(), [&](std::size_t pos, std::span<char> out) {
      text->copy(out.data(), out.size(), pos);
      return base::Ok();
    });
    ASSERT_OK(index);
    EXPECT_EQ(index->size(), 2u);
    ASSERT_NE(index->Find("a/1/2/3.webp"), nullptr);
    EXPECT_EQ(*index->Find("a/1/2/3.webp"), (storeEntry{9, 2}));
    ASSERT_NE(index->Find("b/1"), nullptr);
    EXPECT_EQ(*index->Find("b/1"), (storeEntry{4294967295u, 0}));
  }
}

TEST(StoreOpen, RefusesBadArguments) {
  ScratchDir dir;
  auto empty = Store::OpenStore("", TestKey());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "地图数据文件路径不能为空");

  StoreKey short_key = TestKey();
  // AES keys are 16, 24 or 32 bytes long. The file named below does not exist, so a bad key is
  // refused even where there is nothing to decipher.
  short_key.Key.resize(15);
  auto bad_key = Store::OpenStore(dir / "x.dat", short_key);
  ASSERT_FALSE(bad_key);
  EXPECT_THAT(bad_key.error().text(), StartsWith("AES 密钥无效："));

  auto folder = Store::OpenStore(dir.path(), TestKey());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "地图数据文件路径是目录：" + dir.path().string());
}

TEST(StoreOpen, MissingFileIsAnEmptyStore) {
  ScratchDir dir;
  auto store = MustOpen(dir / "none" / "tiles.dat");
  EXPECT_EQ(store->Count(), 0);
  EXPECT_EQ(store->DataSize(), 0);
  EXPECT_TRUE(store->Maps().empty());
  EXPECT_FALSE(store->Get("m/1/2/3.webp"));
  // Opening must not create the file, nor the folder it would lie in.
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

TEST(StoreGet, ReadsTilesAndCountsMaps) {
  ScratchDir dir;
  const std::string a = SealedText("first tile bytes, long enough to cross two counter blocks");
  const std::string data = a;
  // Doubled braces are literal ones in a fmt string. Five entries point at the same sealed bytes
  // and the sixth has size 0.
  const std::string index = fmt::format(
      R"({{"m/1/2/3.webp":{{"offset":8,"size":{0}}},"m/1/2/4.webp":{{"offset":8,"size":{0}}},)"
      R"("n/0/0/0.webp":{{"offset":8,"size":{0}}},"bare":{{"offset":8,"size":{0}}},)"
      R"("/x/y":{{"offset":8,"size":{0}}},"empty/1":{{"offset":8,"size":0}}}})",
      a.size());
  WriteFile(dir / "s.dat", StoreFileBytes(data, index));
  auto store = MustOpen(dir / "s.dat");
  const Bytes expected = ToBytes("first tile bytes, long enough to cross two counter blocks");
  EXPECT_EQ(store->Get("m/1/2/3.webp"), expected);
  EXPECT_EQ(store->Get("m/1/2/4.webp"), expected);  // entries may share bytes
  EXPECT_EQ(store->Get("bare"), expected);
  // An entry of size 0 reads as not found, yet it is included in Count and in Maps below.
  EXPECT_FALSE(store->Get("empty/1"));
  EXPECT_FALSE(store->Get("M/1/2/3.webp"));
  EXPECT_EQ(store->Count(), 6);
  // Shared bytes count once here, however many entries refer to them.
  EXPECT_EQ(store->DataSize(), static_cast<std::int64_t>(a.size()));
  // The map is the part of the key before the first slash. "bare" has no slash and "/x/y" nothing
  // before it, so the counts add up to 4 of the 6 entries.
  EXPECT_EQ(store->Maps(), (std::map<std::string, std::int64_t>{{"empty", 1}, {"m", 2}, {"n", 1}}));
  EXPECT_EQ(store->Entries().at("n/0/0/0.webp"),
            (storeEntry{8, static_cast<std::uint32_t>(a.size())}));

  // The index is readable under any key, so the store opens; the tile comes back at its full
  // length but with other contents.
  auto wrong = MustOpen(dir / "s.dat", OtherKey());
  auto noise = wrong->Get("m/1/2/3.webp");
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->size(), expected.size());
  EXPECT_NE(*noise, expected);

  ASSERT_OK(store->Close());
  // Close ends the reading of tiles, while the figures taken from the index remain.
  EXPECT_EQ(store->Count(), 6);
  EXPECT_FALSE(store->Get("m/1/2/3.webp"));
}

TEST(StoreGet, ReadsAtMostFourMebibytes) {
  ScratchDir dir;
  auto store = MustOpen(dir / "s.dat");
  const Bytes largest(kMaxTileSize, 0x5a);
  // One byte over the limit. Append accepts it and the limit shows only on reading, where the tile
  // is not found.
  Bytes too_large(kMaxTileSize + 1, 0x5a);
  ASSERT_OK(store->Append({{"m/0/0/0.webp", largest}, {"m/0/0/1.webp", too_large}}));
  EXPECT_EQ(store->Get("m/0/0/0.webp"), largest);
  EXPECT_FALSE(store->Get("m/0/0/1.webp"));
}

// Tiles are deciphered straight from the mapped file, so a range that is not
// wholly inside it must never come back as mapped bytes.
TEST(StoreFile, MapsOnlyRangesInsideARegularFile) {
  ScratchDir dir;
  std::string content;
  // Each byte holds its own position, so a range mapped from the wrong place would not compare
  // equal.
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>(i));
  WriteFile(dir / "f", content);
  WriteFile(dir / "empty", "");
  auto file = StoreFile::Open(dir / "f");
  ASSERT_OK(file);
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    bool mapped;
  };
  // An empty range may start at the end, 100, but not past it. In the last two cases offset plus
  // size wraps around to 0 in 64 bits, so a bound tested on the plain sum would let them through.
  for (const Case& c : {Case{0, 100, true}, Case{10, 5, true}, Case{99, 1, true},
                        Case{100, 0, true}, Case{99, 2, false}, Case{101, 0, false},
                        Case{1, SIZE_MAX, false}, Case{UINT64_MAX, 1, false}}) {
    SCOPED_TRACE(fmt::format("offset {} size {}", c.offset, c.size));
    const auto range = (*file)->Mapped(c.offset, c.size);
    ASSERT_EQ(range.has_value(), c.mapped);
    if (range) {
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(range->data()), range->size()),
                std::string_view(content).substr(c.offset, c.size));
    }
  }
  // Neither can be mapped; both still open, to be read (or refused) as before.
  for (const auto& unmappable : {dir.path(), dir / "empty"}) {
    auto other = StoreFile::Open(unmappable);
    ASSERT_OK(other);
    // Even the empty range at 0 is refused, since there is no mapping for it to point into.
    EXPECT_FALSE((*other)->Mapped(0, 0));
  }
}

}  // namespace
}  // namespace orlenta::tiles
