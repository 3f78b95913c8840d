#include <gtest/gtest.h>

#include "remote/remote_url.h"
#include "support/expect_ok.h"

namespace orlenta::tiles {
namespace {

struct ValidateCase {
  std::string text;
  std::string error;  // empty: accepted
  std::string scheme, host, path;
};

TEST(ValidateRemoteURL, AcceptsHttpAndHttpsOnly) {
  const std::string kNoScheme = "远端地址必须以 http:// 或 https:// 开头";
  const std::vector<ValidateCase> cases = {
      {"http://example.com/tiles/", "", "http", "example.com", "/tiles/"},
      {"  https://example.com:8443/t \t\n", "", "https", "example.com:8443", "/t"},
      {"HTTP://Example.com", "", "http", "Example.com", ""},
      {"http://[::1]:9000/a%20b", "", "http", "[::1]:9000", "/a b"},
      {"http://u:p@h/x?q=1#f", "", "http", "h", "/x"},
      // Input methods type full-width and no-break spaces: white space too.
      {"\u3000https://example.com/t\u3000", "", "https", "example.com", "/t"},
      {"\u00a0http://h/x\u2003\u00a0", "", "http", "h", "/x"},
      {"http://h/x\u200b", "", "http", "h", "/x\u200b"},  // zero-width space is not white space
      {"", "远端地址不能为空"},
      {" \t ", "远端地址不能为空"},
      {"\u3000\u00a0\u2028", "远端地址不能为空"},
      {"ftp://example.com/", "远端地址只支持 http 或 https，收到 \"ftp\""},
      {"example.com/tiles", kNoScheme},
      {"//example.com/tiles", kNoScheme},
      {"127.0.0.1:8080/tiles", kNoScheme},
      {"tiles.example.com:8080", kNoScheme},
      {"http:///tiles", "远端地址缺少主机名"},
      {"http://:80/tiles", "远端地址缺少主机名"},
      {"http:example.com", kNoScheme},
      {"://example.com", "远端地址无效：缺少协议名"},
      {"http://exa mple.com/", "远端地址无效：主机名含有非法字符"},
      {"http://example.com:8x/", "远端地址无效：端口无效"},
      {"http://[::1/", "远端地址无效：主机名缺少 ]"},
      {"http://example.com/%zz", "远端地址无效：百分号转义无效"},
      {"http://example.com/\x01", "远端地址无效：含有控制字符"},
      {"a:b/c:d", kNoScheme},
      {"a://b/c:d", "远端地址只支持 http 或 https，收到 \"a\""},
      {"1a:b", kNoScheme},
      {"1a://b", "远端地址无效：首段路径含有冒号"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = validateRemoteURL(c.text);
    if (c.error.empty()) {
      ASSERT_OK(url);
      EXPECT_EQ(url->Scheme, c.scheme);
      EXPECT_EQ(url->Host, c.host);
      EXPECT_EQ(url->Path, c.path);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().text(), c.error);
    }
  }
}

TEST(ValidateRemoteURL, ErrorsNeverRepeatCredentials) {
  for (const std::string text : {"http://user:secret@exa mple.com/", "http://user:secret@h:x/",
                                 "http://user:secret@h/%zz", "http://user:se cret@h/"}) {
    auto url = validateRemoteURL(text);
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error().text().find("secret"), std::string::npos) << url.error().text();
    EXPECT_EQ(url.error().text().find("user"), std::string::npos) << url.error().text();
  }
}

struct JoinCase {
  std::string base, key, want;  // want starting with "!" is an error text
};

TEST(JoinRemoteURL, PathsAndEscaping) {
  const std::vector<JoinCase> cases = {
      {"http://h/tiles/", "m/1/2/3.webp", "http://h/tiles/m/1/2/3.webp"},
      {"http://h/tiles", "m/1/2/3.webp", "http://h/tiles/m/1/2/3.webp"},
      {"http://h", "m/1/2/3.webp", "http://h/m/1/2/3.webp"},
      {"http://h/", "m/1/2/3.webp", "http://h/m/1/2/3.webp"},
      {"https://h:8443/t/?x=1#frag", "m/a.webp", "https://h:8443/t/m/a.webp"},
      {"http://h/t/", "a b#c?d%e", "http://h/t/a%20b%23c%3Fd%25e"},
      {"http://h/t/", "地图/1.webp", "http://h/t/%E5%9C%B0%E5%9B%BE/1.webp"},
      {"http://h/t/", "-_.~$&+,:;=@", "http://h/t/-_.~$&+,:;=@"},
      {"http://h/t/", "!'()*\\", "http://h/t/%21%27%28%29%2A%5C"},
      {"http://h/my%20tiles/", "k", "http://h/my%20tiles/k"},
      {"http://u:p%40ss@h/t", "k", "http://u:p%40ss@h/t/k"},
      {"http://h/t/", "", "!瓦片路径非法：\"\""},
      {"http://h/t/", "/m/1.webp", "!瓦片路径非法：\"/m/1.webp\""},
      {"http://h/t/", "m//1.webp", "!瓦片路径非法：\"m//1.webp\""},
      {"http://h/t/", "m/./1.webp", "!瓦片路径非法：\"m/./1.webp\""},
      {"http://h/t/", "m/../1.webp", "!瓦片路径非法：\"m/../1.webp\""},
      {"http://h/t/", "..", "!瓦片路径非法：\"..\""},
      {"http://h/t/", "m/1/", "!瓦片路径非法：\"m/1/\""},
      {"http://h/t/", "m/\x01", "http://h/t/m/%01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.key);
    auto base = validateRemoteURL(c.base);
    ASSERT_OK(base);
    auto url = joinRemoteURL(*base, c.key);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().text(), c.want.substr(1));
    } else {
      ASSERT_OK(url);
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(CredentialFreeBase, DropsOnlyTheUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pass@host/tiles/", "https://host/tiles/"},
      {" https://user@host:81/t ", " https://host:81/t "},
      {"\u3000https://user:pass@host/t\u3000", "\u3000https://host/t\u3000"},
      {"http://a@b:c@host/", "http://host/"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://host/?q=a@b", "http://host/?q=a@b"},
      {"http://host/tiles/", "http://host/tiles/"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CredentialFreeBase(in), want) << in;
}

}  // namespace
}  // namespace orlenta::tiles
