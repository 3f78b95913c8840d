#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "support/expect_ok.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {
namespace {

using Contents = std::map<std::string, storeEntry>;

Contents ContentsOf(const StoreIndex& index) {
  Contents contents;
  for (const auto& [key, entry] : index) {
    EXPECT_TRUE(contents.emplace(key, entry).second) << "walked twice: " << key;
  }
  return contents;
}

// Reads `text` in pieces of `piece` bytes; `largest` gets the longest read.
base::Result<StoreIndex> ReadInPieces(const std::string& text, std::size_t piece,
                                      std::size_t* largest = nullptr) {
  return StoreIndex::Read(
      text.size(),
      [&](std::size_t pos, std::span<char> out) -> base::Status {
        EXPECT_LE(pos + out.size(), text.size());
        if (largest != nullptr) *largest = std::max(*largest, out.size());
        std::memcpy(out.data(), text.data() + pos, out.size());
        return base::Ok();
      },
      piece);
}

base::Result<StoreIndex> ParseWhole(const std::string& text) {
  simdjson::padded_string padded(text);
  return StoreIndex::Parse(
      std::string_view(padded.data(), padded.size() + simdjson::SIMDJSON_PADDING), padded.size());
}

// Members of every length class, a key of several UTF-8 characters, a
// repeated key, a member longer than the smaller pieces, and the largest
// numbers: wherever a piece ends inside a member, the pieces must read as
// the whole text does.
TEST(StoreIndexRead, PiecesEndingAnywhereReadAsTheWholeText) {
  const std::string long_key = "long/" + std::string(300, 'k') + ".webp";
  const std::string text = R"({"a":{"offset":8,"size":0},"地图/3/7/1.webp":{"offset":9,"size":1},)"
                           R"("b/1/2/3.webp":{"offset":4294967295,"size":4294967295},)" +
                           ("\"" + long_key + R"(":{"offset":10,"size":20},)") +
                           R"("a":{"offset":12,"size":3},"}{,:":{"offset":1,"size":2}})";
  auto whole = ParseWhole(text);
  ASSERT_OK(whole);
  const Contents expected = ContentsOf(*whole);
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(expected.at("a"), (storeEntry{12, 3}));
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    SCOPED_TRACE(piece);
    auto index = ReadInPieces(text, piece);
    ASSERT_OK(index);
    EXPECT_EQ(ContentsOf(*index), expected);
    for (const auto& [key, entry] : expected) {
      const storeEntry* found = index->Find(key);
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, entry);
    }
  }
}

TEST(StoreIndexRead, CompactTextIsNeverReadWhole) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) {
    text += (i > 0 ? "," : "") + ("\"m/10/" + std::to_string(i) + "/7.webp\"") +
            R"(:{"offset":8,"size":0})";
  }
  text += "}";
  std::size_t largest = 0;
  auto index = ReadInPieces(text, 256, &largest);
  ASSERT_OK(index);
  EXPECT_EQ(index->size(), 1000u);
  EXPECT_LE(largest, 256u);
}

// Any other spelling, met at the start or only after many compact members,
// is read whole by the general parser; what it refuses is a format error,
// while a failed read is passed on as it is.
TEST(StoreIndexRead, OtherFormsAndFailures) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  std::string compact_start = "{";
  for (int i = 0; i < 50; ++i)
    compact_start += "\"k" + std::to_string(i) + R"(":{"offset":8,"size":1},)";
  const Case cases[] = {
      {"white space late", compact_start + R"( "z" : {"offset":8,"size":1}})", true},
      {"escape late", compact_start + R"("a\/b":{"offset":8,"size":1}})", true},
      {"members in another order", compact_start + R"("z":{"size":1,"offset":8}})", true},
      {"null", "null", true},
      {"empty object", "{}", true},
      {"empty text", "", false},
      {"key not UTF-8", compact_start + "\"a\xff\":{\"offset\":8,\"size\":1}}", false},
      {"raw control character in a key", compact_start + "\"a\x01\":{\"offset\":8,\"size\":1}}",
       false},
      {"cut short", compact_start + R"("z":{"offset":8,"si)", false},
      {"text after the object", R"({"z":{"offset":8,"size":1}}})", false},
      {"comma before the end", compact_start + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = ParseWhole(c.text);
    auto index = ReadInPieces(c.text, 64);
    ASSERT_EQ(index.has_value(), c.parses) << (index ? "" : index.error().text());
    ASSERT_EQ(whole.has_value(), c.parses);
    if (c.parses) {
      EXPECT_EQ(ContentsOf(*index), ContentsOf(*whole));
    } else {
      EXPECT_TRUE(index.error().Is(base::ErrorKind::BadFormat));
      EXPECT_EQ(index.error().text(), whole.error().text());
    }
  }

  for (const std::string text : {compact_start + "}", std::string("{ }")}) {
    int reads = 0;
    auto failed = StoreIndex::Read(
        text.size(),
        [&](std::size_t, std::span<char>) -> base::Status {
          if (++reads == 2) return base::Fail("disk gone");
          return base::Ok();
        },
        64);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "disk gone");
    EXPECT_FALSE(failed.error().Is(base::ErrorKind::BadFormat));
  }
}

// Sets and erasures in a small table (many probe runs wrap around its end),
// checked against a plain map after every step; copies taken on the way
// stay as they were while both sides go on changing.
TEST(StoreIndexTable, BehavesAsAMapThroughSetsErasuresAndCopies) {
  std::mt19937 rng(7);
  StoreIndex index;
  Contents model;
  std::vector<std::pair<StoreIndex, Contents>> copies;
  const auto check = [](const StoreIndex& index, const Contents& model, int key_count) {
    ASSERT_EQ(index.size(), model.size());
    ASSERT_EQ(ContentsOf(index), model);
    for (int k = 0; k < key_count; ++k) {
      const std::string key = "m/" + std::to_string(k);
      const storeEntry* found = index.Find(key);
      const auto it = model.find(key);
      ASSERT_EQ(found != nullptr, it != model.end()) << key;
      if (found != nullptr) EXPECT_EQ(*found, it->second) << key;
    }
  };
  constexpr int kKeys = 200;
  for (int step = 0; step < 4000; ++step) {
    const std::string key = "m/" + std::to_string(rng() % kKeys);
    // Erase more often late on, so the table fills and then drains.
    if (rng() % 4000 < static_cast<unsigned>(step) / 2) {
      EXPECT_EQ(index.Erase(key), model.erase(key) == 1) << key;
    } else {
      const storeEntry entry{static_cast<std::uint32_t>(step), static_cast<std::uint32_t>(rng())};
      index.Set(key, entry);
      model[key] = entry;
    }
    if (step % 500 == 0) copies.emplace_back(index, model);
    if (step % 97 == 0) {
      SCOPED_TRACE(step);
      check(index, model, kKeys);
    }
  }
  check(index, model, kKeys);
  for (auto& [copy, copy_model] : copies) {
    check(copy, copy_model, kKeys);
    copy.Set("new/key", storeEntry{1, 2});
    copy_model["new/key"] = storeEntry{1, 2};
    check(copy, copy_model, kKeys);
  }
  check(index, model, kKeys);
  EXPECT_EQ(index.Find("new/key"), nullptr);
}

}  // namespace
}  // namespace orlenta::tiles
