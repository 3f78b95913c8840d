#include "base/url.h"
#include "support/expect_ok.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orlenta::base {
namespace {

TEST(PercentEncodeTest, KeepsUnreservedAndTheGivenBytes) {
  const struct {
    std::string_view text, keep, want;
  } cases[] = {
      {"aZ09-._~", "", "aZ09-._~"},
      {"a b/c", "", "a%20b%2Fc"},
      {"a b/c", "/", "a%20b/c"},
      {"ü", "", "%C3%BC"},  // upper-case hex digits, byte by byte
      {"%", "", "%25"},
      {std::string_view("\0\x7f", 2), "", "%00%7F"},
      {"/C:/x y", "/:", "/C:/x%20y"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep), c.want) << c.text;
}

TEST(EscapePathTest, SegmentsEscapeSlashesPathsKeepThem) {
  const struct {
    std::string_view text, segment, path;
  } cases[] = {
      {"2026.3.0", "2026.3.0", "2026.3.0"},
      {"a/b c?#%", "a%2Fb%20c%3F%23%25", "a/b%20c%3F%23%25"},
      {"$&+:=@,;", "$&+:=@%2C%3B", "$&+:=@,;"},
      {"/m/a b/ü!'()*.webp", "%2Fm%2Fa%20b%2F%C3%BC%21%27%28%29%2A.webp",
       "/m/a%20b/%C3%BC%21%27%28%29%2A.webp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.text), c.segment) << c.text;
    EXPECT_EQ(EscapePath(c.text), c.path) << c.text;
    std::string appended = "prefix";
    AppendEscapedPath(appended, c.text);
    EXPECT_EQ(appended, "prefix" + std::string(c.path)) << c.text;
  }
}

TEST(PercentDecodeTest, DecodesWellFormedEscapesOnly) {
  const struct {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"a%20b%2Fc", "a b/c"},
      {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"%41%4a%4A", "AJJ"},
      {"%2525", "%25"},  // decoded once, not twice
      {"+", "+"},        // a plus is not a space in a path
      {"%00", std::string(1, '\0')},
      {"bad%2", std::nullopt},
      {"bad%", std::nullopt},
      {"bad%zz", std::nullopt},
      {"bad%g0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.text), c.want) << c.text;
    EXPECT_EQ(HasValidPercentEscapes(c.text), c.want.has_value()) << c.text;
    std::string out = "stale";
    EXPECT_EQ(PercentDecodeTo(c.text, out), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(out, *c.want) << c.text;
    }
  }
}

TEST(CheckHttpURLTest, AbsoluteHttpAddressesWithAHostOnly) {
  const struct {
    std::string_view url;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"https://api.example.com/repos/x/releases/tags/v1", ""},
      {"http://127.0.0.1:8080/", ""},
      {"ftp://example.com/", "不支持的协议 ftp"},
      {"foo://example.com/", "不支持的协议 foo"},
      {"not a url", "无法解析地址 not a url"},
  };
  for (const auto& c : cases) {
    const Status status = CheckHttpURL(c.url);
    if (c.error.empty()) {
      EXPECT_OK(status) << c.url;
    } else {
      ASSERT_FALSE(status.has_value()) << c.url;
      EXPECT_EQ(status.error().text(), c.error) << c.url;
    }
  }
}

TEST(OriginOfTest, SchemeHostAndPortWithTheDefaultFilledIn) {
  const struct {
    std::string_view url, want;
  } cases[] = {
      {"https://example.com/a?b", "https://example.com:443"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"http://u:p@127.0.0.1/x", "http://127.0.0.1:80"},
      {"/relative/path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginOf(c.url), c.want) << c.url;
}

// A server's own address goes into every TileJSON it writes: only one
// origin and a plain path prefix pass, in one spelling.
TEST(PublicBaseURLTest, OneHttpOriginWithAnOptionalPathPrefix) {
  const struct {
    std::string_view url, want;  // want empty: refused
  } cases[] = {
      {"https://tiles.example.com", "https://tiles.example.com"},
      {"HTTPS://Tiles.Example.COM/", "https://tiles.example.com"},
      {"http://127.0.0.1:8080/maps/v1/", "http://127.0.0.1:8080/maps/v1"},
      {"https://[::1]:8443/a%20b", "https://[::1]:8443/a%20b"},
      {"https://cdn.example/~x/a-b_c.d", "https://cdn.example/~x/a-b_c.d"},
      {"ftp://tiles.example.com", ""},
      {"tiles.example.com", ""},
      {"https://", ""},
      {"https://user@tiles.example.com", ""},
      {"https://a.example, https://b.example", ""},
      {"https://tiles.example.com?x=1", ""},
      {"https://tiles.example.com/maps?x=1", ""},
      {"https://tiles.example.com/maps#top", ""},
      {"https://tiles.example.com//maps", ""},
      {"https://tiles.example.com/a/../b", ""},
      {"https://tiles.example.com/a/./b", ""},
      {"https://tiles.example.com/\"><x", ""},
      {"https://tiles.example.com/a%2", ""},
      {"https://tiles.example.com/a b", ""},
  };
  for (const auto& c : cases) {
    const auto got = PublicBaseURL(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_THAT(got.error().text(), ::testing::StartsWith("公开地址 ")) << c.url;
    } else {
      ASSERT_OK(got) << c.url;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RedactURLTest, HidesPasswordsAndKeepsEverythingElse) {
  const struct {
    std::string_view url, want;
  } cases[] = {
      {"https://user:pw@host/p", "https://user:xxxxx@host/p"},
      {"https://user@host/p", "https://user@host/p"},
      {"https://host/p?a=b@c", "https://host/p?a=b@c"},
      {"not a url @ all", "not a url @ all"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(ScrubCredentialsTest, RemovesThePasswordWhereverTheMessageRepeatsIt) {
  const struct {
    std::string_view text, url, want;
  } cases[] = {
      {"Could not resolve host for https://ann:s3cret@h/ (s3cret)", "https://ann:s3cret@h/",
       "Could not resolve host for https://ann:xxxxx@h/ (xxxxx)"},
      {"no credentials here", "https://h/", "no credentials here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubCredentials(std::string(c.text), c.url), c.want) << c.text;
  }
}

}  // namespace
}  // namespace orlenta::base
