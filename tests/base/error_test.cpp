#include "base/error.h"
#include "support/expect_ok.h"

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

TEST(ErrorTest, FormatsAsItsText) { EXPECT_EQ(fmt::format("x {}", Error("y")), "x y"); }

TEST(ErrorTest, ResultCarriesEitherSide) {
  Result<int> good = 3;
  Result<int> bad = Fail("坏");
  ASSERT_OK(good);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "坏");
}

TEST(ErrorTest, PropagateAndWrapErrorKeepTextIdentityAndCause) {
  // Each step fails through one helper, as a caller several layers up sees it.
  const auto open = []() -> Result<int> {
    return Fail("条目超过体积上限", ErrorKind::EntryTooLarge);
  };
  const auto read = [&]() -> Result<int> {
    auto opened = open();
    if (!opened) return Propagate(opened);
    return *opened;
  };
  const auto import = [&](std::string_view name) -> Status {
    auto got = read();
    if (!got) return WrapError(got, "读取 {} 失败", name);
    return Ok();
  };
  const Status status = import("m/1/2/3.webp");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "读取 m/1/2/3.webp 失败：条目超过体积上限");
  EXPECT_TRUE(status.error().Is(ErrorKind::EntryTooLarge));
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_EQ(status.error().cause()->text(), "条目超过体积上限");

  // A const result is copied from, and a fresh error wraps as well.
  const Result<int> kept = Fail("内部");
  EXPECT_EQ(Result<int>(Propagate(kept)).error().text(), "内部");
  EXPECT_EQ(kept.error().text(), "内部");
  EXPECT_EQ(Status(WrapError(kept, "外层")).error().text(), "外层：内部");
  EXPECT_EQ(Status(WrapError(Error::FromErrno("sync x", EIO), "同步失败")).error().text(),
            "同步失败：sync x: Input/output error");
}

}  // namespace
}  // namespace orlenta::base
