#include "config/config.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace orlenta::config {
namespace {

constexpr std::string_view kDefaultViewer = "https://viewer.test/";

void expectEmpty(const Config& cfg) {
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.TunnelID, "");
  EXPECT_EQ(cfg.Hostname, "");
  EXPECT_EQ(cfg.MapURL, "");
}

using ConfigLoadTest = TempDirTest;

TEST_F(ConfigLoadTest, MissingFileIsTheEmptyRecord) {
  const auto [cfg, err, unknown] = Load(dir_ / "config" / "tunnel.yaml");
  EXPECT_FALSE(err.has_value());
  expectEmpty(cfg);
  EXPECT_EQ(cfg.PublicURL(), "");
  EXPECT_EQ(cfg.ViewerURL(kDefaultViewer), kDefaultViewer);
  EXPECT_EQ(cfg.ResolveToken("fallback"), "fallback");
  // No record at all answers the same way.
  EXPECT_EQ(PublicURL(nullptr), "");
  EXPECT_EQ(ViewerURL(nullptr, kDefaultViewer), kDefaultViewer);
  EXPECT_EQ(ResolveToken(nullptr, "fallback"), "fallback");
}

TEST_F(ConfigLoadTest, ReadsTrimmedValuesAndChoosesTheHostName) {
  const struct {
    std::string_view name, yaml, wantHost;
  } cases[] = {
      {"first named ingress wins",
       "hostname: a.test\ningress:\n  - hostname: ' '\n  - hostname: b.test\n"
       "  - hostname: c.test\n",
       "b.test"},
      {"blank ingress falls back",
       "hostname: a.test\ningress:\n  - hostname: \"\\t\"\n  - service: x\n", "a.test"},
      {"no ingress", "hostname: \u3000a.test\u00a0\n", "a.test"},
      {"empty ingress entry", "hostname: a.test\ningress:\n  -\n", "a.test"},
      {"nothing named", "ingress: []\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [cfg, err, unknown] = Load(Write("tunnel.yaml", c.yaml));
    ASSERT_FALSE(err.has_value()) << err->text();
    EXPECT_EQ(cfg.Hostname, c.wantHost);
  }

  const auto [cfg, err, unknown] = Load(Write("tunnel.yaml",
                                              "# deployment\n"
                                              "token: \"  tok-en \\n\"\n"
                                              "tunnel: 1234\n"
                                              "mapUrl: '  https://maps.test/v  '\n"
                                              "hostname: h.test\n"
                                              "Token: ignored-by-case\n"
                                              "extra: {nested: [1, 2]}\n"
                                              "ingress:\n"
                                              "  - hostname: i.test\n"
                                              "    service: http://localhost:8080\n"
                                              "    originRequest: {noTLSVerify: true}\n"));
  ASSERT_FALSE(err.has_value()) << err->text();
  EXPECT_EQ(cfg.Token, "tok-en");
  EXPECT_EQ(cfg.TunnelID, "1234");
  EXPECT_EQ(cfg.Hostname, "i.test");
  EXPECT_EQ(cfg.MapURL, "https://maps.test/v");
  EXPECT_EQ(cfg.PublicURL(), "https://i.test");
  EXPECT_EQ(cfg.ViewerURL(kDefaultViewer), "https://maps.test/v");
  EXPECT_EQ(cfg.ResolveToken("fallback"), "tok-en");
}

TEST_F(ConfigLoadTest, TopLevelKeysNothingReadsAreListedInFileOrder) {
  const auto loaded = Load(Write("tunnel.yaml",
                                 "hostnme: typo.test\n"
                                 "hostname: h.test\n"
                                 "Token: wrong-case\n"
                                 "ingress:\n"
                                 "  - hostname: i.test\n"
                                 "    service: http://localhost:8080\n"));
  ASSERT_FALSE(loaded.Err.has_value()) << loaded.Err->text();
  // An ingress entry's other keys belong to the tunnel program: not listed.
  EXPECT_EQ(loaded.UnknownKeys, (std::vector<std::string>{"hostnme", "Token"}));
  EXPECT_EQ(loaded.Cfg.Hostname, "i.test");
  EXPECT_EQ(loaded.Cfg.Token, "");

  EXPECT_TRUE(Load(Write("tunnel.yaml", "token: [bad\n")).UnknownKeys.empty());
  EXPECT_TRUE(Load(dir_ / "absent.yaml").UnknownKeys.empty());
}

TEST_F(ConfigLoadTest, EmptyOrBlankValuesAreNotConfigured) {
  for (std::string_view yaml : {"", "# only a comment\n\n", "---\n", "token:\nmapUrl: '   '\n",
                                "mapUrl: ~\ntunnel: null\n"}) {
    SCOPED_TRACE(yaml);
    const auto [cfg, err, unknown] = Load(Write("tunnel.yaml", yaml));
    EXPECT_FALSE(err.has_value());
    expectEmpty(cfg);
    EXPECT_EQ(cfg.ViewerURL(kDefaultViewer), kDefaultViewer);
  }
}

TEST_F(ConfigLoadTest, WrongShapeOrBadYamlIsAParseErrorWithNoPartialRecord) {
  for (std::string_view yaml : {
           "token: secret-token-1\ntunnel: [a, b]\n",
           "token: secret-token-1\nmapUrl: {a: b}\n",
           "token: secret-token-1\ningress: {hostname: x}\n",
           "token: secret-token-1\ningress: [just-text]\n",
           "token: secret-token-1\ningress:\n  - hostname: [x]\n",
           "token: secret-token-1\ntoken: again\n",
           "token: secret-token-1\nmapUrl: [unclosed\n",
           "- a list\n- at the top\n",
           "just text\n",
       }) {
    SCOPED_TRACE(yaml);
    const auto path = Write("tunnel.yaml", yaml);
    const auto [cfg, err, unknown] = Load(path);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->text().starts_with("解析配置文件 " + path.string() + " 失败："))
        << err->text();
    EXPECT_NE(err->cause(), nullptr);
    EXPECT_EQ(err->text().find("secret-token-1"), std::string::npos);
    expectEmpty(cfg);
  }
}

TEST_F(ConfigLoadTest, UnreadablePathIsAReadError) {
  const auto path = dir_ / "tunnel.yaml";
  std::filesystem::create_directory(path);
  const auto [cfg, err, unknown] = Load(path);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("读取配置文件 " + path.string() + " 失败：")) << err->text();
  ASSERT_NE(err->cause(), nullptr);
  EXPECT_EQ(err->text(), "读取配置文件 " + path.string() + " 失败：" + err->cause()->text());
  expectEmpty(cfg);
}

TEST(ConfigTest, StringMasksTheTokenByCharacters) {
  const struct {
    std::string_view token, want;
  } cases[] = {
      {"", "(空)"},
      {"a", "****"},
      {"12345678", "****"},
      {"123456789", "1234****6789"},
      {"一二三四五六七八九十", "一二三四****七八九十"},
      {"一二三四五六七八", "****"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskToken(c.token), c.want) << c.token;

  EXPECT_EQ(Config{}.String(), "Config{Token:(空) TunnelID: Hostname: MapURL:}");
  const Config cfg{"abcdefghij", "t-1", "h.test", "https://m.test/"};
  EXPECT_EQ(cfg.String(),
            "Config{Token:abcd****ghij TunnelID:t-1 Hostname:h.test MapURL:https://m.test/}");
  EXPECT_EQ(cfg.GoString(), cfg.String());
  EXPECT_EQ(fmt::format("{}", cfg), cfg.String());
}

TEST(ConfigTest, SerialisedFormsNeverHoldTheToken) {
  const Config cfg{"secret-token-1", "t-1", "h.test", "https://m.test/"};
  const std::string json = boost::json::serialize(ToJson(cfg));
  EXPECT_EQ(json, R"({"tunnelID":"t-1","hostname":"h.test","mapUrl":"https://m.test/"})");
  const std::string yaml = ToYaml(cfg);
  EXPECT_EQ(yaml.find("secret"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("tunnel: t-1"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("mapUrl:"), std::string::npos) << yaml;
}

}  // namespace
}  // namespace orlenta::config
