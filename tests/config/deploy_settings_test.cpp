/*
 * Checks how deployment settings are found, loaded, overridden, refused and described. Most tests
 * write a deploy.yaml into their own folder, pass its path and a map standing for the environment
 * to LoadDeploySettings, then compare either the settings or the error text. Because that map is
 * an argument, these tests leave the process environment alone; the one that changes it covers
 * collecting and removing the deployment variables. The sample key, IV and token are shared by the
 * tests and carry recognisable beginnings, so a leak into an error message can be found by
 * searching for them.
 */
#include "config/deploy_settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <string>

#include "platform/environment.h"
#include "support/expect_ok.h"
#include "temp_dir.h"

namespace orlenta::config {
namespace {

// The length matters: dropping the first character gives the 31-byte case and appending "!" the
// 33-byte one. The error test searches messages for the beginning "K3y-secret", so a change here
// needs the same change there.
constexpr std::string_view kKey = "K3y-secret-0123456789abcdefghijk";  // 32 bytes
// 32 hex digits for 16 bytes, in upper case. The bad-digit case below repeats this text with only
// the last digit changed, so both share the first 20 digits that the leak search looks for.
constexpr std::string_view kIVHex = "00112233445566778899AABBCCDDEEFF";
constexpr std::string_view kToken = "tok-secret-eyJhIjoiMTIzNDU2Nzg5MCJ9";
// The bytes kIVHex must decode to, two digits each: "00" gives 0x00 and the closing "FF" gives
// 0xff. The two constants have to change together.
constexpr std::array<std::uint8_t, 16> kIV = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Several values are deliberately not in their final form: the token has spaces inside its quotes,
// where YAML keeps them, both release addresses differ in their ending slash, and the second
// mirror lacks one. The tile header settings are left out, so tests using this text see their
// built-in values.
std::string fullFile() {
  return fmt::format(
      "data_key: '{}'\n"
      "data_iv: {}\n"
      "default_tunnel_token: ' {} '\n"
      "default_public_host: tiles.test\n"
      "default_viewer_url: https://tiles.test/v/\n"
      "default_remote_url: https://remote.test\n"
      "release_download_base: http://127.0.0.1:8123/dl/\n"
      "release_api_base: https://api.test/releases\n"
      "download_mirrors:\n  - https://m1.test/\n  - 'http://localhost:9/p'\n"
      "unknown_key: whatever\n",
      kKey, kIVHex, kToken);
}

using DeploySettingsTest = TempDirTest;

// An installed package keeps its settings in the system's settings folder
// (/etc/orlenta; on Windows %ProgramData%\Orlenta); a deploy.yaml beside the
// executable (the archive distribution) wins.
TEST_F(DeploySettingsTest, TheFileBesideTheExecutableWinsOverTheSystemOne) {
  const auto exe = dir_ / "opt";
  const auto system = dir_ / "etc";
  std::filesystem::create_directories(exe);
  std::filesystem::create_directories(system);
  struct Case {
    const char* what;
    bool beside, in_system;
    // The path expected back. With neither file present it is still the one beside the executable,
    // and loading a path that does not exist gives the built-in values.
    std::filesystem::path read;
  };
  const Case cases[] = {
      {"both", true, true, exe / "deploy.yaml"},
      {"only the system one", false, true, system / "deploy.yaml"},
      {"only beside", true, false, exe / "deploy.yaml"},
      {"neither", false, false, exe / "deploy.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share both folders, so files of the case before must go first; otherwise "only the
    // system one" would still find the file left by "both". Removing a file that is not there is
    // no error.
    std::filesystem::remove(exe / "deploy.yaml");
    std::filesystem::remove(system / "deploy.yaml");
    if (c.beside) Write("opt/deploy.yaml", "default_public_host: beside.test\n");
    if (c.in_system) Write("etc/deploy.yaml", "default_public_host: system.test\n");
    EXPECT_EQ(DeploySettingsFile(exe, system), c.read);
  }
  EXPECT_EQ(DeploySettingsFile(exe), exe / "deploy.yaml");  // no system one here
  // A path of this system's own, not one of another's read as relative.
  EXPECT_TRUE(SystemSettingsDir().is_absolute()) << SystemSettingsDir();
  EXPECT_EQ(SystemSettingsDir().filename(), "orlenta");
}

TEST_F(DeploySettingsTest, NoFileGivesBuiltInValuesAndNoSecrets) {
  // HOME is there to show that a variable unrelated to the settings is ignored.
  const auto s = LoadDeploySettings(dir_ / "deploy.yaml", {{"HOME", "/root"}});
  ASSERT_OK(s);
  EXPECT_EQ(s->DataKey, "");
  EXPECT_EQ(s->DataIV, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(s->DefaultTunnelToken, "");
  EXPECT_EQ(s->DefaultPublicHost, "tiles.example.com");
  EXPECT_EQ(s->DefaultViewerURL, "https://tiles.example.com/viewer/");
  EXPECT_EQ(s->DefaultRemoteURL, "https://tiles.example.com");
  EXPECT_EQ(s->ReleaseDownloadBase, "https://github.com/cloudflare/cloudflared/releases/download");
  EXPECT_EQ(s->ReleaseAPIBase, "https://api.github.com/repos/cloudflare/cloudflared/releases");
  EXPECT_EQ(s->DownloadMirrors,
            (std::vector<std::string>{"https://ghfast.top/", "https://gh-proxy.com/",
                                      "https://ghproxy.net/"}));
}

TEST_F(DeploySettingsTest, ReadsEveryKeyFromTheFile) {
  const auto s = LoadDeploySettings(Write("deploy.yaml", fullFile()), {});
  ASSERT_OK(s);
  EXPECT_EQ(s->DataKey, kKey);
  EXPECT_EQ(s->DataIV, kIV);
  EXPECT_EQ(s->DefaultTunnelToken, kToken);
  EXPECT_EQ(s->DefaultPublicHost, "tiles.test");
  EXPECT_EQ(s->DefaultViewerURL, "https://tiles.test/v/");
  EXPECT_EQ(s->DefaultRemoteURL, "https://remote.test");
  // A release base loses its ending slash: ".../dl/" in the file becomes ".../dl".
  EXPECT_EQ(s->ReleaseDownloadBase, "http://127.0.0.1:8123/dl");
  EXPECT_EQ(s->ReleaseAPIBase, "https://api.test/releases");
  EXPECT_EQ(s->DownloadMirrors,
            (std::vector<std::string>{"https://m1.test/", "http://localhost:9/p/"}));
  // A key that names no setting is reported beside the loaded values and does not make the load
  // fail.
  EXPECT_EQ(s->UnknownKeys, std::vector<std::string>{"unknown_key"});
}

TEST_F(DeploySettingsTest, KeysThatNameNoSettingAreListedAndChangeNothing) {
  const auto s = LoadDeploySettings(Write("deploy.yaml",
                                          "tile_cache_contrl: max-age=60\n"
                                          "tile_cache_control: no-store\n"
                                          "Tile_Cors_Origin: https://a.test\n"
                                          "[1, 2]: complex keys are never settings\n"
                                          "zz_later: 1\n"),
                                    {{"ORLENTA_TILE_CACHE_CONTRL", "x"}});
  ASSERT_OK(s);
  // The names come in the order of the file, not sorted: by bytes "Tile_Cors_Origin" would come
  // first. The key that is a list is left out, and so is the misspelled environment variable.
  EXPECT_EQ(s->UnknownKeys,
            (std::vector<std::string>{"tile_cache_contrl", "Tile_Cors_Origin", "zz_later"}));
  EXPECT_EQ(s->TileCacheControl, "no-store");
  // Key names are case-sensitive, so "Tile_Cors_Origin" leaves the built-in origin in place.
  EXPECT_EQ(s->TileCorsOrigin, kDefaultTileCorsOrigin);

  const auto none = LoadDeploySettings(dir_ / "absent.yaml", {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->UnknownKeys.empty());
}

TEST_F(DeploySettingsTest, EnvironmentOverridesTheFile) {
  const auto file = Write("deploy.yaml", fullFile() + "");
  const std::string otherKey(32, 'z');
  auto s =
      LoadDeploySettings(file, {{"ORLENTA_DATA_KEY", otherKey},
                                {"ORLENTA_DEFAULT_PUBLIC_HOST", " env.test "},
                                {"ORLENTA_DOWNLOAD_MIRRORS", "https://a.test/, ,http://[::1]:7/"},
                                {"ORLENTA_RELEASE_API_BASE", "http://127.0.0.1:1/api/"},
                                {"orlenta_default_remote_url", "ignored: case matters"}});
  ASSERT_OK(s);
  EXPECT_EQ(s->DataKey, otherKey);
  // Overriding works setting by setting: the key now comes from the environment while its IV still
  // comes from the file, and the pair is accepted.
  EXPECT_EQ(s->DataIV, kIV);
  EXPECT_EQ(s->DefaultPublicHost, "env.test");
  EXPECT_EQ(s->DefaultRemoteURL, "https://remote.test");
  EXPECT_EQ(s->ReleaseAPIBase, "http://127.0.0.1:1/api");
  EXPECT_EQ(s->DownloadMirrors, (std::vector<std::string>{"https://a.test/", "http://[::1]:7/"}));

  // A variable set to nothing still counts: no mirrors, no default token.
  s = LoadDeploySettings(file,
                         {{"ORLENTA_DOWNLOAD_MIRRORS", ""}, {"ORLENTA_DEFAULT_TUNNEL_TOKEN", ""}});
  ASSERT_OK(s);
  // The file lists two mirrors, so an empty list here can only come from the variable that was set
  // to nothing.
  EXPECT_TRUE(s->DownloadMirrors.empty());
  EXPECT_EQ(s->DefaultTunnelToken, "");

  // Environment only, no file.
  s = LoadDeploySettings(dir_ / "absent.yaml", {{"ORLENTA_DATA_KEY", std::string(kKey)},
                                                {"ORLENTA_DATA_IV", std::string(kIVHex)}});
  ASSERT_OK(s);
  EXPECT_EQ(s->DataKey, kKey);
  EXPECT_EQ(s->DataIV, kIV);
}

TEST_F(DeploySettingsTest, BadSettingsAreClearErrorsWithoutSecrets) {
  const std::string path = (dir_ / "deploy.yaml").string();
  // The part of a message that names the file as the source of a bad value. Values from the
  // environment name their variable in its place.
  const std::string fileSource = "（来自文件 " + path + "）：";
  // A valid pair placed ahead of the faulty line, so that a parse error quoting the surrounding
  // text would expose it and fail the search below.
  const std::string keyIV = fmt::format("data_key: '{}'\ndata_iv: {}\n", kKey, kIVHex);
  const struct {
    std::string name, yaml;
    // Applied over the yaml of the same case. An empty ORLENTA_DATA_KEY therefore clears the key
    // from keyIV but leaves its IV, which gives the error about setting both together.
    std::map<std::string, std::string> env;
    // Only the beginning is compared, so the details that follow, such as the parser's own
    // wording, may vary.
    std::string wantPrefix;
  } cases[] = {
      {"malformed",
       keyIV + "default_tunnel_token: [" + std::string(kToken) + "\n",
       {},
       "解析部署设置文件 " + path + " 失败："},
      {"escape inside a secret",
       "data_key: \"K3y-secret-\\q123\"\n",
       {},
       "解析部署设置文件 " + path + " 失败："},
      {"list where text belongs",
       keyIV + "default_public_host: [a]\n",
       {},
       "解析部署设置文件 " + path + " 失败："},
      {"text where a list belongs",
       keyIV + "download_mirrors: https://m.test/\n",
       {},
       "解析部署设置文件 " + path + " 失败："},
      {"top level not a mapping",
       "- " + std::string(kKey) + "\n",
       {},
       "解析部署设置文件 " + path + " 失败："},
      {"short key",
       fmt::format("data_key: '{}'\ndata_iv: {}\n", kKey.substr(1), kIVHex),
       {},
       "部署设置 data_key 无效" + fileSource + "必须是 32 字节（实际 31 字节）"},
      {"key from the environment",
       keyIV,
       {{"ORLENTA_DATA_KEY", std::string(kKey) + "!"}},
       "部署设置 data_key 无效（来自环境变量 ORLENTA_DATA_KEY）：必须是 32 字节（实际 33 字节）"},
      {"iv not hex",
       fmt::format("data_key: '{}'\ndata_iv: {}\n", kKey, "00112233445566778899AABBCCDDEEFG"),
       {},
       "部署设置 data_iv 无效" + fileSource + "必须是 32 位十六进制数字"},
      {"iv too short",
       keyIV,
       {{"ORLENTA_DATA_IV", "00112233"}},
       "部署设置 data_iv 无效（来自环境变量 ORLENTA_DATA_IV）：必须是 32 位十六进制数字"},
      {"key without iv",
       fmt::format("data_key: '{}'\n", kKey),
       {},
       "部署设置 data_key 与 data_iv 必须同时设置"},
      {"iv without key",
       keyIV,
       {{"ORLENTA_DATA_KEY", ""}},
       "部署设置 data_key 与 data_iv 必须同时设置"},
      {"plain http download base",
       "release_download_base: http://dl.test/x\n",
       {},
       "部署设置 release_download_base 无效" + fileSource + "\"http://dl.test/x\" 不是 https://"},
      {"mirror of another scheme",
       "",
       {{"ORLENTA_DOWNLOAD_MIRRORS", "https://ok.test/,ftp://m/"}},
       "部署设置 download_mirrors 无效（来自环境变量 ORLENTA_DOWNLOAD_MIRRORS）：\"ftp://m/\""},
      {"http to a host named like loopback",
       "release_api_base: http://127.0.0.1.evil.test/\n",
       {},
       "部署设置 release_api_base 无效"},
      {"http with loopback as the user name",
       "",
       {{"ORLENTA_RELEASE_API_BASE", "http://localhost:80@evil.test/"}},
       "部署设置 release_api_base 无效（来自环境变量 "
       "ORLENTA_RELEASE_API_BASE）：\"http://localhost:80@evil.test/\""},
      {"mirror with loopback and a port as the user and password",
       "download_mirrors:\n  - 'http://127.0.0.1:80@evil.test/'\n",
       {},
       "部署设置 download_mirrors 无效" + fileSource + "\"http://127.0.0.1:80@evil.test/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("deploy.yaml", c.yaml);
    const auto s = LoadDeploySettings(path, c.env);
    // A wrongly accepted case has no error to read, so it is recorded and skipped here; a fatal
    // assertion would end the test and hide the remaining cases.
    if (s.has_value()) {
      ADD_FAILURE() << "accepted";  // and on to the next case
      continue;
    }
    const std::string& text = s.error().text();
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text;
    // Fragments are searched for instead of whole values, so a partly quoted secret is caught too.
    // "q123" is the tail of the key with the bad escape, which a parser might quote from the
    // escape onwards.
    for (std::string_view secret : {std::string_view("K3y-secret"), std::string_view("tok-secret"),
                                    kIVHex.substr(0, 20), std::string_view("q123")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST_F(DeploySettingsTest, UnreadableFileIsAnError) {
  const auto path = dir_ / "deploy.yaml";
  // A folder under the file's name exists but cannot be read as a file. Unlike a permission bit,
  // this also holds when the tests run as root. It must not be taken for an absent file, which
  // would load the built-in values.
  std::filesystem::create_directory(path);
  const auto s = LoadDeploySettings(path, {});
  ASSERT_FALSE(s.has_value());
  // Failing to read has its own opening words, different from those for failing to parse.
  EXPECT_TRUE(s.error().text().starts_with("读取部署设置文件 " + path.string() + " 失败："))
      << s.error().text();
}

TEST(DeployEnvironmentTest, IsRemovedWholeAndNothingElseIs) {
  platform::SetEnvironment("ORLENTA_DATA_KEY", std::string(kKey));
  platform::SetEnvironment("ORLENTA_DEFAULT_TUNNEL_TOKEN", std::string(kToken));
  // Names no setting and has an empty value, yet it is counted and removed because of its ORLENTA_
  // beginning.
  platform::SetEnvironment("ORLENTA_SOMETHING_ELSE", "");
  // Contains the full name of a deployment variable, but not at the start, so a search anywhere in
  // the name would wrongly remove it.
  platform::SetEnvironment("NOT_ORLENTA_DATA_KEY", "kept");
  // The count is exact, so another deployment variable inherited by the test process would fail
  // it. It also proves there is something to remove before the emptiness check.
  ASSERT_EQ(DeployEnvironment().size(), 3u);
  RemoveDeployEnvironment();
  EXPECT_TRUE(DeployEnvironment().empty());
  // Looks at the values of all remaining variables, whatever their names, so a secret left under
  // another name would show up as well.
  for (const auto& [name, value] : platform::EnvironmentEntries()) {
    EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    EXPECT_EQ(value.find(kToken), std::string::npos) << name;
  }
  EXPECT_EQ(platform::GetEnvironment("NOT_ORLENTA_DATA_KEY"), "kept");
  // The process environment outlives this test, so the variable that was kept is taken out by
  // hand.
  platform::RemoveEnvironment("NOT_ORLENTA_DATA_KEY");
}

// The tile headers are sent as they are given, so a value that could end
// the header line is refused at load, and an empty one sends nothing.
TEST_F(DeploySettingsTest, TileHeaderSettings) {
  struct Case {
    const char* what;
    std::string file;
    std::map<std::string, std::string> env;
    std::string cache_control;  // expected values when no error
    std::string cors_origin;
    std::string error;  // expected error text, empty when none
    // Last in the struct so that a case can omit it and expect the built-in value. The case that
    // empties the setting has to give "" explicitly.
    std::string versioned = "public, max-age=31536000, immutable";
  };
  const std::vector<Case> cases = {
      {"built in", "", {}, "no-cache", "*", ""},
      {"versioned in the file",
       "tile_versioned_cache_control: ' public, max-age=86400 '\n",
       {},
       "no-cache",
       "*",
       "",
       "public, max-age=86400"},
      {"versioned emptied by the environment",
       "tile_versioned_cache_control: max-age=1\n",
       {{"ORLENTA_TILE_VERSIONED_CACHE_CONTROL", ""}},
       "no-cache",
       "*",
       "",
       ""},
      {"versioned with a line break",
       "",
       {{"ORLENTA_TILE_VERSIONED_CACHE_CONTROL", "immutable\r\nSet-Cookie: a=b"}},
       "",
       "",
       "部署设置 tile_versioned_cache_control 无效（来自环境变量 "
       "ORLENTA_TILE_VERSIONED_CACHE_CONTROL）：不能包含换行或其他控制字符"},
      {"file",
       "tile_cache_control: ' public, max-age=300 '\ntile_cors_origin: https://map.test:8443\n",
       {},
       "public, max-age=300",
       "https://map.test:8443",
       ""},
      {"no value keeps the built-in one",
       "tile_cache_control:\ntile_cors_origin:\n",
       {},
       "no-cache",
       "*",
       ""},
      {"empty in the file", "tile_cache_control: ''\ntile_cors_origin: ''\n", {}, "", "", ""},
      {"environment wins, also empty",
       "tile_cache_control: max-age=1\n",
       {{"ORLENTA_TILE_CACHE_CONTROL", ""}, {"ORLENTA_TILE_CORS_ORIGIN", "null"}},
       "",
       "null",
       ""},
      {"line break in the file",
       "tile_cache_control: \"no-cache\\r\\nSet-Cookie: a=b\"\n",
       {},
       "",
       "",
       "部署设置 tile_cache_control 无效（来自文件 "},
      {"line break in the environment",
       "",
       {{"ORLENTA_TILE_CORS_ORIGIN", "*\nX: y"}},
       "",
       "",
       "部署设置 tile_cors_origin 无效（来自环境变量 "
       "ORLENTA_TILE_CORS_ORIGIN）：不能包含换行或其他控制字符"},
      {"a list of origins",
       "",
       {{"ORLENTA_TILE_CORS_ORIGIN", "https://a.test, https://b.test"}},
       "",
       "",
       "部署设置 tile_cors_origin 无效（来自环境变量 ORLENTA_TILE_CORS_ORIGIN）：\"https://a.test, "
       "https://b.test\" 不是 *、null 或一个来源"},
      {"a path",
       "",
       {{"ORLENTA_TILE_CORS_ORIGIN", "https://a.test/maps"}},
       "",
       "",
       "不是 *、null 或一个来源"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = LoadDeploySettings(Write("deploy.yaml", c.file), c.env);
    if (!c.error.empty()) {
      // Fatal, because the next line reads the error, which exists only when loading failed.
      ASSERT_FALSE(s.has_value());
      // Searched for anywhere in the text, since some cases give only a middle part and leave out
      // the folder's changing path.
      EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
      continue;
    }
    ASSERT_OK(s);
    EXPECT_EQ(s->TileCacheControl, c.cache_control);
    EXPECT_EQ(s->TileCorsOrigin, c.cors_origin);
    EXPECT_EQ(s->TileVersionedCacheControl, c.versioned);
  }
}

TEST_F(DeploySettingsTest, DescriptionNeverShowsSecrets) {
  const auto s = LoadDeploySettings(Write("deploy.yaml", fullFile()), {});
  ASSERT_OK(s);
  const std::string text = Describe(*s);
  // Formatting the settings directly must give the same text as Describe, so neither way of
  // printing them shows a secret.
  EXPECT_EQ(fmt::format("{}", *s), text);
  // The whole text is compared, so a field added to the description must be added here. The three
  // secrets appear only as set (已设置) or not set (未设置).
  EXPECT_EQ(text,
            "DeploySettings{DataKey:已设置 DataIV:已设置 DefaultTunnelToken:已设置 "
            "DefaultPublicHost:tiles.test DefaultViewerURL:https://tiles.test/v/ "
            "DefaultRemoteURL:https://remote.test ReleaseDownloadBase:http://127.0.0.1:8123/dl "
            "ReleaseAPIBase:https://api.test/releases "
            "DownloadMirrors:[https://m1.test/ http://localhost:9/p/] "
            "TileCacheControl:\"no-cache\" "
            "TileVersionedCacheControl:\"public, max-age=31536000, immutable\" "
            "TileCorsOrigin:\"*\"}");
  EXPECT_NE(Describe(DefaultDeploySettings())
                .find("DataKey:未设置 DataIV:未设置 "
                      "DefaultTunnelToken:未设置"),
            std::string::npos);
}

// The example shipped in every distribution names each setting, commented
// out with its built-in value, so that uncommenting a line changes nothing
// until the operator edits it.
TEST_F(DeploySettingsTest, ShippedExampleNamesEverySettingWithItsBuiltInValue) {
  std::ifstream example(ORLENTA_DEPLOY_EXAMPLE);
  ASSERT_TRUE(example) << ORLENTA_DEPLOY_EXAMPLE;
  std::set<std::string, std::less<>> named;
  std::string uncommented;
  // Sorts the lines into settings and prose. A list has to fit on the line of its setting, because
  // an item line such as "#  - x" counts as prose and would stay commented out. A lone "#" is
  // neither and fails.
  for (std::string line; std::getline(example, line);) {
    // "#key: value" is a setting; "# text" is prose.
    if (line.size() > 1 && line[0] == '#' && std::islower(static_cast<unsigned char>(line[1]))) {
      // "#data_key: x" becomes "data_key: x", and the text before the first colon, "data_key", is
      // recorded as the name. The insertion reports false when that name was already seen.
      line.erase(0, 1);
      EXPECT_TRUE(named.insert(line.substr(0, line.find(':'))).second) << "named twice: " << line;
    } else {
      EXPECT_TRUE(line.empty() || line.starts_with("# ")) << "not commented out: " << line;
    }
    // Prose lines keep their "# " and remain YAML comments, so the whole text can be loaded as a
    // settings file.
    uncommented += line + "\n";
  }
  const auto keys = DeploySettingKeys();
  // Equal sets work both ways: a setting missing from the example fails, and so does a name in the
  // example that is no setting.
  EXPECT_EQ(named, (std::set<std::string, std::less<>>(keys.begin(), keys.end())));

  const auto s = LoadDeploySettings(Write("deploy.yaml", uncommented), {});
  ASSERT_OK(s);
  // Descriptions show a secret only as set or not set, so this also requires the example to leave
  // all three unset.
  EXPECT_EQ(Describe(*s), Describe(DefaultDeploySettings()));
}

}  // namespace
}  // namespace orlenta::config
