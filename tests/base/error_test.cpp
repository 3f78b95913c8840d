#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orlenta::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseAfterFullWidthColon) {
  const Error inner = Error::FromErrno("open /x/maps.dat", ENOENT);
  const Error outer = Wrapf(inner, "加载地图数据文件失败");
  EXPECT_EQ(outer.text(), "加载地图数据文件失败：open /x/maps.dat: No such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
  EXPECT_TRUE(outer.Is(ErrorKind::NotFound));
  EXPECT_FALSE(outer.Is(ErrorKind::EntryTooLarge));
}

TEST(ErrorTest, IdentitySurvivesSeveralWraps) {
  Error e = Error("太大", ErrorKind::EntryTooLarge);
  e = Wrapf(e, "读取 {} 失败", "a.webp");
  e = Wrapf(e, "导入失败");
  EXPECT_TRUE(e.Is(ErrorKind::EntryTooLarge));
  EXPECT_EQ(e.text(), "导入失败：读取 a.webp 失败：太大");
}

TEST(ErrorTest, FormatsAsItsText) {
  EXPECT_EQ(fmt::format("x {}", Error("y")), "x y");
}

TEST(ErrorTest, ResultCarriesEitherSide) {
  Result<int> good = 3;
  Result<int> bad = Fail("坏");
  ASSERT_TRUE(good.has_value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "坏");
}

}  // namespace
}  // namespace orlenta::base
