#include "tiles/index_text.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "support/expect_ok.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {
namespace {

using Entries = std::map<std::string, storeEntry>;

StoreIndex IndexOf(const Entries& entries) {
  StoreIndex index;
  for (const auto& [key, entry] : entries) index.Set(key, entry);
  return index;
}

IndexChanges ChangesOf(const Entries& batch) { return IndexChanges(batch.begin(), batch.end()); }

// What a full serialisation writes for `before` with `batch` set.
std::string Serialized(Entries before, const Entries& batch) {
  for (const auto& [key, entry] : batch) before[key] = entry;
  return *IndexOf(before).Serialize();
}

// Splicing gives the text a full serialisation gives, and the spliced text
// splices again: its entry starts are right too.
TEST(IndexText, SplicedTextIsWhatAFullSerialisationWrites) {
  const Entries three = {
      {"m/1/0/0.webp", {8, 100}}, {"m/1/0/1.webp", {108, 200}}, {"m/1/1/0.webp", {308, 5}}};
  const struct {
    const char* name;
    Entries before;
    Entries batch;
  } cases[] = {
      {"into an empty index", {}, {{"m/0/0/0.webp", {8, 1}}}},
      {"before every entry", three, {{"a/0/0/0.webp", {313, 9}}}},
      {"after every entry", three, {{"z/0/0/0.webp", {313, 9}}}},
      {"between entries, in several runs",
       three,
       {{"a/0/0/0.webp", {313, 1}}, {"m/1/0/00.webp", {314, 2}}, {"m/1/0/10.webp", {316, 3}}}},
      {"replacing the first, middle and last",
       three,
       {{"m/1/0/0.webp", {4000000000, 1}}, {"m/1/0/1.webp", {9, 2}}, {"m/1/1/0.webp", {10, 3}}}},
      // The runs after it move towards the front of the text.
      {"a replacement with a shorter text", three, {{"m/1/0/0.webp", {8, 1}}}},
      {"a key that is a prefix of another",
       three,
       {{"m/1/0", {313, 1}}, {"m/1/0/1.webp0", {314, 1}}}},
      {"bytes above 0x7f sort after ASCII", three, {{"地图/1/0/0.webp", {313, 1}}}},
  };
  const Entries second = {
      {"0/0/0/0.webp", {900, 1}}, {"m/1/0/1.webp", {901, 2}}, {"~/0/0/0.webp", {903, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexText before = IndexText::Of(*IndexOf(c.before).Serialize());
    ASSERT_TRUE(before.Spliceable());
    auto once = before.With(ChangesOf(c.batch));
    ASSERT_OK(once);
    EXPECT_EQ(once->text(), Serialized(c.before, c.batch));
    ASSERT_TRUE(once->Spliceable());

    Entries after = c.before;
    for (const auto& [key, entry] : c.batch) after[key] = entry;
    auto twice = once->With(ChangesOf(second));
    ASSERT_OK(twice);
    EXPECT_EQ(twice->text(), Serialized(after, second));
  }
}

// Many batches of keys drawn from a small set, so that most batches insert
// at several places and replace some keys.
TEST(IndexText, ManySplicesStayWhatAFullSerialisationWrites) {
  std::mt19937 rng(20);
  Entries entries;
  IndexText text = IndexText::Of("{}");
  for (int round = 0; round < 60; ++round) {
    Entries batch;
    const int size = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < size; ++i) {
      batch[fmt::format("m/{}/{}/{}.webp", rng() % 4, rng() % 30, rng() % 30)] =
          storeEntry{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng() % 5000)};
    }
    auto next = text.With(ChangesOf(batch));
    ASSERT_OK(next);
    for (const auto& [key, entry] : batch) entries[key] = entry;
    ASSERT_EQ(next->text(), *IndexOf(entries).Serialize()) << "round " << round;
    text = std::move(*next);
  }
}

// A key with an escape cannot be compared in the text as it stands: the
// text is still right, but it is serialised in full from then on.
TEST(IndexText, KeysWithEscapesAreNotSplicedInto) {
  const Entries plain = {{"m/0/0/0.webp", {8, 1}}};
  const Entries quoted = {{"q/\"x\"\n", {9, 2}}};
  EXPECT_FALSE(IndexText::Of(*IndexOf(quoted).Serialize()).Spliceable());
  EXPECT_FALSE(IndexText::Of("not an index").Spliceable());

  auto with_quoted = IndexText::Of(*IndexOf(plain).Serialize()).With(ChangesOf(quoted));
  ASSERT_OK(with_quoted);
  EXPECT_EQ(with_quoted->text(), Serialized(plain, quoted));
  EXPECT_FALSE(with_quoted->Spliceable());
}

TEST(IndexText, KeysThatAreNotUtf8AreRefusedAsSerialiseRefusesThem) {
  auto spliced = IndexText::Of("{}").With({{"m/\xff/0.webp", storeEntry{8, 1}}});
  ASSERT_FALSE(spliced);
  EXPECT_EQ(spliced.error().text(),
            IndexOf({{"m/\xff/0.webp", {8, 1}}}).Serialize().error().text());
}

// An index read back from a file is spliced into only when it is what
// Serialize would write: every entry once, keys strictly ascending.
TEST(IndexText, AFileIndexIsSplicedIntoOnlyInSerializeOrder) {
  const std::string a = R"("a/0/0/0.webp":{"offset":8,"size":3})";
  const std::string b = R"("b/0/0/0.webp":{"offset":11,"size":4})";
  const struct {
    const char* name;
    std::string json;
    std::size_t entries;
    bool spliceable;
  } cases[] = {
      {"as Serialize writes it", "{" + a + "," + b + "}", 2, true},
      {"keys descending", "{" + b + "," + a + "}", 2, false},
      {"a key twice", "{" + a + "," + a + "}", 1, false},
      {"fewer entries than the index holds", "{" + a + "}", 2, false},
      {"empty", "{}", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexText::OfFile(c.json, c.entries).Spliceable(), c.spliceable) << c.name;
  }
}

}  // namespace
}  // namespace orlenta::tiles
