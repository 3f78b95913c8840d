#include "base/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orlenta::base {
namespace {

TEST(HexDigitValueTest, BothCasesAndNothingElse) {
  const struct {
    char in;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
               {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
               {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xc1', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.in), c.want) << c.in;
}

TEST(AsciiLowercaseTest, FoldsAsciiLettersOnly) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"HTTPS", "https"},
      {"MiXeD-09_.~", "mixed-09_.~"},
      {"@[`{", "@[`{"},              // the neighbours of the letter ranges
      {"ÄÖ\xc0\xdf", "ÄÖ\xc0\xdf"},  // bytes past ASCII stay, whatever the locale
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiLowercase(c.in), c.want) << c.in;
}

TEST(EqualsIgnoreCaseTest, ComparesWholeTextsWithoutAsciiCase) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {".WebP", ".webp", true},
      {"gzip", "GZIP", true},
      {"gzip", "gzi", false},
      {"gzip", "gzip ", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc4", "\xe4", false},  // Latin-1 Ä and ä are not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.want) << c.a << " ~ " << c.b;
  }
}

TEST(StartsWithIgnoreCaseTest, LooksAtThePrefixOnly) {
  const struct {
    std::string_view text, prefix;
    bool want;
  } cases[] = {
      {"HTTP://h/p", "http://", true},
      {"https://h", "http://", false},
      {"http:", "http://", false},  // shorter than the prefix
      {"anything", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartsWithIgnoreCase(c.text, c.prefix), c.want) << c.text << " / " << c.prefix;
  }
}

TEST(ExtensionOfTest, TakesTheLastDotOfTheLastElement) {
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"m/1/2/3.webp", ".webp"},
      {"m/1/2/3.WEBP", ".WEBP"},
      {"a.tar.gz", ".gz"},
      {"m.v2/1/2/3", ""},  // a dot in a folder name is no extension
      {"m/1/2/", ""},
      {"noext", ""},
      {".hidden", ".hidden"},
      {"dir/.", "."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionOf(c.path), c.want) << c.path;
}

TEST(DecodeRuneTest, AcceptsOnlyWellFormedSequences) {
  const struct {
    std::string_view in;
    char32_t value;
    std::size_t length;  // 0: invalid
  } cases[] = {
      {"a", U'a', 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"中文", U'中', 3},
      {"\xf0\x9d\x84\x9e", 0x1d11e, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x80\xaf", 0, 0},      // overlong, three bytes
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xe6\x97", 0, 0},          // cut off
      {"\xe6(\x97", 0, 0},         // interrupted
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    const auto rune = DecodeRune(c.in);
    if (c.length == 0) {
      EXPECT_FALSE(rune.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(rune.has_value()) << c.in;
    EXPECT_EQ(rune->Value, c.value) << c.in;
    EXPECT_EQ(rune->Length, c.length) << c.in;
  }
}

TEST(MakeValidUtf8Test, ReplacesEachInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"日志 ✓ 𝄞", "日志 ✓ 𝄞"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"cut \xE6\x97", "cut " + r + r},     // truncated at the end
  };
  for (const auto& c : cases) EXPECT_EQ(MakeValidUtf8(c.in), c.out) << c.in;
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u3000主机\u3000", "主机"},  // ideographic space
      {"\u00a0x\u0085", "x"},        // NBSP, NEL
      {"\u2003\u200ax\u2028\u2029\u202f\u205f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},                  // invalid bytes are kept as text
      {"\xe3\x80", "\xe3\x80"},            // a cut-off character is text too
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(SplitCodePointsTest, OneCharacterPerCodePointOrInvalidByte) {
  const struct {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {"ab", {"a", "b"}},
      {"令牌𝄞", {"令", "牌", "𝄞"}},
      {"a\xffz", {"a", "\xff", "z"}},
      {"\xe6\x97", {"\xe6", "\x97"}},  // a cut-off character falls apart into bytes
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCodePoints(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orlenta::base
