#include "base/gzip.h"

#include <gtest/gtest.h>

#include <random>

#include "support/expect_ok.h"

namespace orlenta::base {
namespace {

TEST(Gzip, RoundTripsUnderTheLimitAndRefusesPastItOrDamaged) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> random(100'000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> repetitive(1 << 20, 'a');  // packs to a few KiB
  for (const auto* data : {&random, &repetitive}) {
    const auto packed = GzipCompress(*data);
    ASSERT_EQ(packed[0], 0x1f);  // a gzip header, as the archive format asks
    auto exact = GzipDecompress(packed, data->size());
    ASSERT_OK(exact);
    EXPECT_EQ(*exact, *data);
    auto over = GzipDecompress(packed, data->size() - 1);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().Is(ErrorKind::EntryTooLarge));
    EXPECT_FALSE(GzipDecompress(std::span(packed).first(packed.size() / 2), data->size()));
    auto damaged = packed;
    damaged[packed.size() / 2] ^= 0xff;
    damaged[packed.size() - 6] ^= 0xff;  // and the stored CRC
    EXPECT_FALSE(GzipDecompress(damaged, data->size()));
  }
  EXPECT_EQ(GzipDecompress(GzipCompress({}), 0).value(), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace orlenta::base
