#include "tunnel/download.h"
#include "tunnel/download_internal.h"
#include "tunnel/download_verify_internal.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "config/deploy_settings.h"
#include "tunnel/manager.h"
#include "support/expect_ok.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

namespace orlenta::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlenta::testing::ReadFile;
using orlenta::testing::TestHttpServer;
using orlenta::testing::TestRequest;
using orlenta::testing::TestResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same seed gives the same bytes on every run, and another seed gives other bytes of the same
// length. Such data hardly compresses, so archives made from it stay about as large as their
// content.
std::string Payload(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Computes the digest apart from the code under test, as 64 lower-case hex digits.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string Upper(std::string s) {
  // The inner cast is needed because toupper is undefined for negative values, which a plain char
  // may hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct TarEntry {
  std::string name;
  unsigned type;  // AE_IFREG, AE_IFDIR, AE_IFLNK
  std::string content;
};

// Builds a gzip-compressed tar archive in memory, with the entries in the order given, so a test
// can decide what is met first when unpacking.
std::string TarGz(const std::vector<TarEntry>& entries) {
  // libarchive writes into a buffer of fixed size and fails once it is full, so there is room for
  // every content uncompressed, 4096 bytes per entry for header and padding, and 1 MiB besides.
  std::size_t room = 1 << 20;
  for (const auto& e : entries) room += e.content.size() + 4096;
  std::string out(room, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    // The size goes into the header and must match the data that follows; folders and links have
    // none.
    archive_entry_set_size(entry,
                           e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, "elsewhere");
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out what the gzip filter still holds, so the final value of used is known only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A stand-in web host whose answers are set per request target.
class Site {
 public:
  Site()
      : server_([this](const TestRequest& r) {
          // The answer is copied while the lock is held, so a later Set cannot change it halfway
          // through sending.
          std::lock_guard lock(mu_);
          auto it = routes_.find(r.target);
          if (it != routes_.end()) return it->second;
          TestResponse missing;
          missing.status = 404;
          missing.body = "not found";
          return missing;
        }) {}

  void Set(const std::string& target, TestResponse response) {
    std::lock_guard lock(mu_);
    // Setting a target again replaces its earlier answer, which lets one test go through several
    // cases on one route.
    routes_[target] = std::move(response);
  }
  void Set(const std::string& target, std::string body) {
    TestResponse r;
    r.body = std::move(body);
    Set(target, std::move(r));
  }
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::size_t requests() const { return server_.requests(); }
  std::vector<TestRequest> received() const { return server_.received(); }

 private:
  std::mutex mu_;  // guards routes_
  std::map<std::string, TestResponse> routes_;
  // Declared last because its handler uses mu_ and routes_: they must exist before the server can
  // answer and must outlive it.
  TestHttpServer server_;
};

constexpr std::string_view kVersion = "2099.1.0";  // not in the built-in table
constexpr std::string_view kLinuxAsset = "cloudflared-linux-amd64";

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.Sources.DownloadBase = release_.url("/dl");
    options_.Sources.APIBase = api_.url("/api");
    // All three mirrors are path prefixes on one server, so mirror_.requests() is their sum.
    options_.Sources.Mirrors = {mirror_.url("/m1/"), mirror_.url("/m2/"), mirror_.url("/m3/")};
  }

  std::string ReleasePath(std::string_view asset, std::string_view version = kVersion) const {
    return fmt::format("/dl/{}/{}", version, asset);
  }
  std::string ReleaseURL(std::string_view asset, std::string_view version = kVersion) const {
    return release_.url(ReleasePath(asset, version));
  }
  // A mirror's address is its prefix followed by the whole release URL, so the request target has
  // a complete URL inside its path.
  std::string MirrorPath(int n, std::string_view asset) const {
    return fmt::format("/m{}/{}", n, ReleaseURL(asset));
  }
  // Lists an unrelated asset with another digest first, so the lookup has to go by name. The
  // caller passes the digest with its "sha256:" prefix; the doubled braces are fmt's escape for
  // single ones.
  void PublishDigest(std::string_view asset, std::string digest) {
    api_.Set(fmt::format("/api/tags/{}", kVersion),
             fmt::format(R"({{"tag_name":"{}","assets":[{{"name":"other","digest":"sha256:00"}},)"
                         R"({{"name":"{}","digest":"{}"}}]}})",
                         kVersion, asset, digest));
  }

  // Names of files in the download folder that are temporary.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    // A failure may come before the folder is created, and iterating over a missing folder would
    // throw.
    if (!fs::exists(target_.parent_path())) return names;
    for (const auto& e : fs::directory_iterator(target_.parent_path())) {
      const auto name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Goes through the public entry point with the fixture's servers. The reports of successive
  // calls pile up in reports_, so a test that calls this repeatedly and looks at them has to clear
  // it.
  base::Status Ensure(std::string_view system = "linux", std::string_view arch = "amd64",
                      std::string_view version = kVersion) {
    return EnsureCloudflared(target_, system, arch, version, options_,
                             [this](const DownloadProgress& p) { reports_.push_back(p); });
  }

  Site release_, api_, mirror_;
  orlenta::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  // The folders above the file do not exist at first; installing has to create them.
  const fs::path target_ = dir_ / "bin" / "linux" / "cloudflared";
  AcquireOptions options_;
  std::vector<DownloadProgress> reports_;
  // 1.5 MiB, large enough to pass the minimum size for an executable.
  const std::string payload_ = Payload(1536 * 1024, 7);
};

TEST(DownloadNamesTest, AssetsPerSystemAndArchitecture) {
  struct Case {
    std::string system, arch, asset_or_error;
  };
  // Two combinations fall back to the amd64 asset: arm64 on windows and 386 on darwin. An unknown
  // architecture and an unknown system give different messages.
  const std::vector<Case> cases = {
      {"windows", "amd64", "cloudflared-windows-amd64.exe"},
      {"windows", "386", "cloudflared-windows-386.exe"},
      {"windows", "arm64", "cloudflared-windows-amd64.exe"},
      {"darwin", "amd64", "cloudflared-darwin-amd64.tgz"},
      {"darwin", "arm64", "cloudflared-darwin-arm64.tgz"},
      {"darwin", "386", "cloudflared-darwin-amd64.tgz"},
      {"linux", "amd64", "cloudflared-linux-amd64"},
      {"linux", "arm64", "cloudflared-linux-arm64"},
      {"linux", "386", "cloudflared-linux-386"},
      {"linux", "mips", "不支持的架构：linux/mips"},
      {"windows", "riscv64", "不支持的架构：windows/riscv64"},
      {"darwin", "", "不支持的架构：darwin/"},
      {"freebsd", "amd64", "不支持的系统：freebsd"},
  };
  for (const auto& c : cases) {
    auto a = assetArch(c.system, c.arch);
    // The name is built only from an architecture that assetArch has accepted; otherwise its error
    // text is what gets compared.
    const std::string got = a ? assetName(c.system, *a) : a.error().text();
    EXPECT_EQ(got, c.asset_or_error) << c.system << "/" << c.arch;
  }
  EXPECT_EQ(NormalizeArch("386"), "386");
  // This differs from assetArch, which keeps arm64 for linux and darwin.
  EXPECT_EQ(NormalizeArch("arm64"), "amd64");
  EXPECT_EQ(CloudflaredBinaryName("windows"), "cloudflared.exe");
  EXPECT_EQ(CloudflaredBinaryName("linux"), "cloudflared");

  // The default path is relative to the running executable, here the test binary, not to the
  // working directory.
  const fs::path exe = *base::ExecutablePath();
  EXPECT_EQ(fs::path(DefaultCloudflaredPath("linux")),
            exe.parent_path() / "bin" / "linux" / "cloudflared");
}

TEST(DownloadNamesTest, SourcesAreTheReleaseThenEachMirror) {
  // This base ends in a slash while the fixture's "/dl" does not; both must lead to a single slash
  // before the version.
  ReleaseSources where{"https://dl.example/releases/download/",
                       "https://api.example",
                       {"https://p1.example/", "https://p2.example/", "https://p3.example/"}};
  const auto sources = buildSources("windows", "arm64", "2026.3.0", where);
  const std::string release =
      "https://dl.example/releases/download/2026.3.0/cloudflared-windows-amd64.exe";
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0].url, release);
  EXPECT_EQ(sources[1].url, "https://p1.example/" + release);
  EXPECT_EQ(sources[3].url, "https://p3.example/" + release);
  for (const auto& s : sources) EXPECT_EQ(s.asset, "cloudflared-windows-amd64.exe");
  // An unsupported system gives an empty list here, not an error.
  EXPECT_TRUE(buildSources("freebsd", "amd64", "2026.3.0", where).empty());
}

TEST(DownloadProgressTest, JsonKeepsKeysInOrder) {
  const auto json = ToJson(DownloadProgress{"u", 50, 5, 10, 3, false});
  std::vector<std::string> keys;
  for (const auto& kv : json.as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("source", "percent", "current", "total", "speed", "finished"));
  EXPECT_EQ(json.at("source").as_string(), "u");
  // The percentage has to be stored as a floating-point number even when it is whole, since
  // as_double does not convert an integer.
  EXPECT_EQ(json.at("percent").as_double(), 50.0);
  EXPECT_EQ(json.at("total").as_int64(), 10);
  EXPECT_FALSE(json.at("finished").as_bool());
}

TEST(DownloadProgressTest, ReportsAreThrottledByTimeAndPercent) {
  using Clock = progressWriter::Clock;
  Clock::time_point now{};
  std::vector<DownloadProgress> reports;
  std::string written;
  progressWriter writer(
      [&](std::span<const std::byte> d) -> base::Status {
        written.append(reinterpret_cast<const char*>(d.data()), d.size());
        return base::Ok();
      },
      1000, "http://src", [&](const DownloadProgress& p) { reports.push_back(p); },
      [&] { return now; });

  struct Step {
    int at_ms;
    std::size_t bytes;
    bool reports;
  };
  const std::vector<Step> steps = {
      {0, 5, true},                        // the first write always reports
      {10, 5, false},                      // +0.5 points within 100 ms
      {20, 10, true},                      // +1.5 points
      {50, 1, false},    {119, 1, false},  // 99 ms after the last report
      {120, 1, true},                      // 100 ms after it
      {2000, 977, true},
  };
  for (const auto& s : steps) {
    now = Clock::time_point{} + std::chrono::milliseconds(s.at_ms);
    const auto before = reports.size();
    const std::string piece(s.bytes, 'x');
    ASSERT_OK(writer.Write(std::as_bytes(std::span(piece))));
    EXPECT_EQ(reports.size() - before, s.reports ? 1u : 0u) << "at " << s.at_ms << " ms";
  }
  EXPECT_EQ(written.size(), 1000u);
  ASSERT_FALSE(reports.empty());
  const auto& last = reports.back();
  EXPECT_EQ(last.Source, "http://src");
  EXPECT_EQ(last.Current, 1000);
  EXPECT_EQ(last.Total, 1000);
  EXPECT_DOUBLE_EQ(last.Percent, 100.0);
  EXPECT_EQ(last.Speed, 500);  // 1000 bytes in 2 s
  EXPECT_FALSE(last.Finished);

  // A failing destination counts nothing.
  progressWriter failing(
      [](std::span<const std::byte>) -> base::Status { return base::Fail("disk full"); }, -1, "u",
      nullptr);
  const std::string abc = "abc";
  EXPECT_FALSE(failing.Write(std::as_bytes(std::span(abc))));
  EXPECT_EQ(failing.current(), 0);
  EXPECT_EQ(failing.percent(), 0);
}

TEST_F(DownloadTest, ExistingFileIsKeptWithoutAnyRequest) {
  fs::create_directories(target_.parent_path());
  std::ofstream(target_).flush();  // even an empty file counts
  ASSERT_OK(Ensure());
  EXPECT_EQ(release_.requests() + api_.requests() + mirror_.requests(), 0u);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(fs::file_size(target_), 0u);
}

TEST_F(DownloadTest, UnsupportedPlatformFailsBeforeAnyRequest) {
  // The platform is checked ahead of everything else, so not even the release description is asked
  // for.
  auto st = Ensure("freebsd", "amd64");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "不支持的系统或架构：freebsd/amd64");
  EXPECT_EQ(release_.requests() + api_.requests() + mirror_.requests(), 0u);
}

TEST_F(DownloadTest, BuiltInDigestMeansTheReleaseDescriptionIsNotAsked) {
  auto win = expectedSHA256("windows", "amd64", "2026.3.0", options_.Sources);
  ASSERT_OK(win);
  EXPECT_EQ(win->Hex, "59b12880b24af581cf5b1013db601c7d843b9b097e9c78aa5957c7f39f741885");
  EXPECT_FALSE(win->OfUnpackedBinary);
  auto mac = expectedSHA256("darwin", "arm64", "2026.3.0", options_.Sources);
  ASSERT_OK(mac);
  EXPECT_TRUE(mac->OfUnpackedBinary);  // the published digest is of the executable inside

  // A download that does not match the built-in digest is refused.
  release_.Set(ReleasePath(kLinuxAsset, "2026.3.0"), payload_);
  options_.Sources.Mirrors.clear();
  auto st = Ensure("linux", "amd64", "2026.3.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("所有下载源均失败：校验失败 {}：SHA256 不匹配，期望 {}，实际 {}",
                        ReleaseURL(kLinuxAsset, "2026.3.0"),
                        "4a9e50e6d6d798e90fcd01933151a90bf7edd99a0a55c28ad18f2e16263a5c30",
                        Sha256(payload_)));
  EXPECT_EQ(api_.requests(), 0u);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(DownloadTest, PublishedDigestVerifiesAndInstallsTheExecutable) {
  // The digest is published in capitals while the computed one is in lower case; the comparison
  // must ignore that.
  PublishDigest(kLinuxAsset, "sha256:" + Upper(Sha256(payload_)));
  release_.Set(ReleasePath(kLinuxAsset), payload_);

  ASSERT_OK(Ensure());
  EXPECT_EQ(ReadFile(target_), payload_);
  // The file must be executable, so the mode is compared exactly.
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  const auto asked = api_.received();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, fmt::format("/api/tags/{}", kVersion));
  EXPECT_EQ(asked[0].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(asked[0].Header("User-Agent"), "vexlo");
  EXPECT_EQ(mirror_.requests(), 0u);

  ASSERT_FALSE(reports_.empty());
  const auto& last = reports_.back();
  EXPECT_TRUE(last.Finished);
  EXPECT_EQ(last.Percent, 100.0);
  EXPECT_EQ(last.Current, static_cast<std::int64_t>(payload_.size()));
  EXPECT_EQ(last.Total, static_cast<std::int64_t>(payload_.size()));
  EXPECT_EQ(last.Source, ReleaseURL(kLinuxAsset));
  // The finished report comes once, after everything else, even though the body may already have
  // reached 100 %.
  EXPECT_EQ(
      std::count_if(reports_.begin(), reports_.end(), [](const auto& p) { return p.Finished; }), 1);
  // Throttled: far fewer reports than body pieces, never more than one per point.
  EXPECT_LE(reports_.size(), 110u);
}

// The release host answers every download with a redirect to where the file
// really lies.
TEST_F(DownloadTest, DownloadFollowsTheReleaseHostsRedirect) {
  // A server of its own, so its requests are counted apart from those of the release host.
  Site storage;
  storage.Set("/objects/asset", payload_);
  TestResponse moved;
  moved.status = 302;
  moved.headers = {{"Location", storage.url("/objects/asset")}};
  release_.Set(ReleasePath(kLinuxAsset), moved);
  PublishDigest(kLinuxAsset, "sha256:" + Sha256(payload_));

  ASSERT_OK(Ensure());
  EXPECT_EQ(ReadFile(target_), payload_);
  EXPECT_EQ(release_.requests(), 1u);
  EXPECT_EQ(storage.requests(), 1u);
  EXPECT_EQ(mirror_.requests(), 0u);
  ASSERT_FALSE(reports_.empty());
  EXPECT_TRUE(reports_.back().Finished);
  // Reports name the address that was asked for, not the one the redirect led to.
  EXPECT_EQ(reports_.back().Source, ReleaseURL(kLinuxAsset));
  EXPECT_EQ(reports_.back().Total, static_cast<std::int64_t>(payload_.size()));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(DownloadTest, ReleaseDescriptionProblemsStopBeforeAnyDownload) {
  struct Case {
    std::string name;
    TestResponse answer;
    std::string error;  // whole text, or its beginning when it ends with "："
  };
  auto body = [](std::string b) {
    TestResponse r;
    r.body = std::move(b);
    return r;
  };
  TestResponse missing;
  missing.status = 404;
  const std::vector<Case> cases = {
      {"digest without sha256: prefix",
       body(R"({"assets":[{"name":"cloudflared-linux-amd64","digest":"md5:abc"}]})"),
       "无法识别的校验和格式：md5:abc"},
      {"asset not listed",
       body(R"({"assets":[{"name":"cloudflared-linux-arm64","digest":"sha256:00"}]})"),
       "官方发布中没有资产 cloudflared-linux-amd64"},
      {"no assets at all", body(R"({"assets":null})"),
       "官方发布中没有资产 cloudflared-linux-amd64"},
      {"status", missing, "查询校验和失败，状态码：404"},
      {"not JSON", body("<html>rate limited</html>"), "解析校验和响应失败："},
      {"assets not a list", body(R"({"assets":{"name":"x"}})"), "解析校验和响应失败："},
      {"name not text", body(R"({"assets":[{"name":7}]})"), "解析校验和响应失败："},
  };
  // The download itself would succeed, so only the release description can be what stops it.
  release_.Set(ReleasePath(kLinuxAsset), payload_);
  for (const auto& c : cases) {
    api_.Set(fmt::format("/api/tags/{}", kVersion), c.answer);
    auto st = Ensure();
    ASSERT_FALSE(st) << c.name;
    // After the colon comes the detail of the parsing error, whose wording is not fixed here, so
    // only the beginning is compared.
    if (c.error.ends_with("：")) {
      EXPECT_THAT(st.error().text(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(release_.requests() + mirror_.requests(), 0u);
  EXPECT_FALSE(fs::exists(target_));

  // The version is one escaped path segment.
  auto st = fetchRemoteSHA256("1 2/3", kLinuxAsset, options_.Sources.APIBase);
  ASSERT_FALSE(st);
  EXPECT_EQ(api_.received().back().target, "/api/tags/1%202%2F3");

  // A base that is not a URL fails while the request is being built, with a message of its own.
  auto unreachable = fetchRemoteSHA256(kVersion, kLinuxAsset, "not a url");
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().text(), StartsWith("构造请求失败："));
}

TEST_F(DownloadTest, MirrorErrorPageFailsThatSourceAndTheNextIsTried) {
  PublishDigest(kLinuxAsset, "sha256:" + Sha256(payload_));
  // The release host has nothing; the first mirror answers 200 with a page.
  mirror_.Set(MirrorPath(1, kLinuxAsset), std::string(5000, 'e'));
  mirror_.Set(MirrorPath(2, kLinuxAsset), payload_);

  ASSERT_OK(Ensure());
  EXPECT_EQ(ReadFile(target_), payload_);
  EXPECT_EQ(release_.requests(), 1u);
  EXPECT_EQ(mirror_.requests(), 2u);  // the third mirror is never asked
  EXPECT_EQ(reports_.back().Source, mirror_.url(MirrorPath(2, kLinuxAsset)));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(DownloadTest, EverySourceFailingGivesOneLinePerSource) {
  // Each source now fails in its own way, in the order they are tried: no route on the release
  // host, a page that is too small, a wrong digest, and a body that breaks off.
  PublishDigest(kLinuxAsset, "sha256:" + Sha256(payload_));
  mirror_.Set(MirrorPath(1, kLinuxAsset), std::string(5000, 'e'));
  // The same length as the real file but from another seed, so only the digest can tell them
  // apart.
  const std::string tampered = Payload(payload_.size(), 8);
  mirror_.Set(MirrorPath(2, kLinuxAsset), tampered);
  TestResponse cut;  // declares more than it sends, then hangs up
  // Declares 1.5 MiB and sends 1000 bytes, so the transfer ends early although the status was
  // fine.
  cut.headers = {{"Content-Length", std::to_string(payload_.size())}};
  cut.body = payload_.substr(0, 1000);
  cut.close = true;
  mirror_.Set(MirrorPath(3, kLinuxAsset), cut);

  auto st = Ensure();
  ASSERT_FALSE(st);
  const std::string text = st.error().text();
  ASSERT_THAT(text, StartsWith("所有下载源均失败："));
  std::vector<std::string> lines;
  // What follows the common heading is one line per source, in the order tried.
  std::istringstream in(text.substr(std::string("所有下载源均失败：").size()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], fmt::format("下载失败 {}，状态码：404", ReleaseURL(kLinuxAsset)));
  EXPECT_EQ(lines[1], fmt::format("校验失败 {}：文件过小（5000 字节），可能是镜像返回的错误页面",
                                  mirror_.url(MirrorPath(1, kLinuxAsset))));
  EXPECT_EQ(lines[2], fmt::format("校验失败 {}：SHA256 不匹配，期望 {}，实际 {}",
                                  mirror_.url(MirrorPath(2, kLinuxAsset)), Sha256(payload_),
                                  Sha256(tampered)));
  // The reason after the colon comes from the failed transfer, so only the beginning is fixed.
  EXPECT_THAT(lines[3], StartsWith(fmt::format("写入文件失败 {}：",
                                               mirror_.url(MirrorPath(3, kLinuxAsset)))));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  // A host that does not answer at all is a request failure.
  options_.Sources.Mirrors.clear();
  // Counts on nothing listening on port 1, so that the connection is refused. The digest still
  // comes from api_, which places the failure in the download.
  options_.Sources.DownloadBase = "http://127.0.0.1:1/dl";
  auto refused = Ensure();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(),
              StartsWith(fmt::format("所有下载源均失败：请求失败 http://127.0.0.1:1/dl/{}/{}：",
                                     kVersion, kLinuxAsset)));
}

TEST_F(DownloadTest, ProgressWithoutDeclaredLength) {
  PublishDigest(kLinuxAsset, "sha256:" + Sha256(payload_));
  TestResponse chunked;
  chunked.body = payload_;
  chunked.chunked = true;
  chunked.piece_size = 64 * 1024;
  release_.Set(ReleasePath(kLinuxAsset), chunked);

  ASSERT_OK(Ensure());
  ASSERT_GE(reports_.size(), 2u);
  for (std::size_t i = 0; i + 1 < reports_.size(); ++i) {
    EXPECT_EQ(reports_[i].Total, -1);
    EXPECT_EQ(reports_[i].Percent, 0.0);
    EXPECT_FALSE(reports_[i].Finished);
  }
  EXPECT_TRUE(reports_.back().Finished);
  EXPECT_EQ(reports_.back().Percent, 100.0);
  EXPECT_EQ(reports_.back().Total, -1);
  EXPECT_EQ(reports_.back().Current, static_cast<std::int64_t>(payload_.size()));
}

TEST_F(DownloadTest, ArchiveAssetsInstallTheRegularCloudflaredEntry) {
  const std::string asset = "cloudflared-darwin-arm64.tgz";
  const std::string binary = Payload(1200 * 1024, 9);
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;  // empty: installs `binary`
  };
  const std::vector<Case> cases = {
      {"nested regular entry",
       {{"cloudflared", AE_IFDIR, ""},
        {"README", AE_IFREG, "x"},
        {"bin/cloudflared", AE_IFREG, binary}},
       ""},
      {"folder and link of that name only",
       {{"cloudflared/", AE_IFDIR, ""},
        {"x/cloudflared", AE_IFLNK, ""},
        {"cloudflared-extra", AE_IFREG, binary}},
       "解压失败 {}：压缩包中没有找到 cloudflared"},
      {"executable too small",
       {{"cloudflared", AE_IFREG, "tiny"}},
       "解压产物校验失败 {}：文件过小（4 字节），可能是镜像返回的错误页面"},
  };
  options_.Sources.Mirrors.clear();
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    reports_.clear();
    // Archives pad to whole blocks, so an archive of a tiny entry is still
    // above the minimum size only when padded: add filler for that case.
    std::vector<TarEntry> entries = c.entries;
    entries.push_back({"filler", AE_IFREG, Payload(1100 * 1024, 3)});
    const std::string archive = TarGz(entries);
    release_.Set(ReleasePath(asset), archive);
    PublishDigest(asset,
                  "sha256:" + Sha256(archive));  // the service publishes the archive's digest

    auto st = Ensure("darwin", "arm64");
    if (c.error.empty()) {
      ASSERT_OK(st) << c.name;
      EXPECT_EQ(ReadFile(target_), binary) << c.name;
      EXPECT_TRUE(reports_.back().Finished);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(),
                "所有下载源均失败：" + fmt::format(fmt::runtime(c.error), ReleaseURL(asset)))
          << c.name;
      EXPECT_FALSE(fs::exists(target_)) << c.name;
    }
    EXPECT_THAT(Leftovers(), ::testing::IsEmpty()) << c.name;
  }
}

TEST_F(DownloadTest, BuiltInArchiveDigestIsCheckedOnTheUnpackedExecutable) {
  const std::string asset = "cloudflared-darwin-amd64.tgz";
  const std::string binary = Payload(1200 * 1024, 11);
  const std::string archive = TarGz({{"cloudflared", AE_IFREG, binary}});
  release_.Set(ReleasePath(asset), archive);
  const std::vector<downloadSource> sources = {{ReleaseURL(asset), asset}};

  auto wrong = downloadTo(target_, "darwin", kMinBinarySize, {Sha256(archive), true}, nullptr,
                          sources, options_);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().text(),
              StartsWith(fmt::format("所有下载源均失败：解压产物校验失败 {}：SHA256 不匹配",
                                     ReleaseURL(asset))));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  ASSERT_OK(downloadTo(target_, "darwin", kMinBinarySize, {Upper(Sha256(binary)), true}, nullptr,
                       sources, options_));
  EXPECT_EQ(ReadFile(target_), binary);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(DownloadTest, CancellingAbandonsTheDownloadAndTheRemainingSources) {
  PublishDigest(kLinuxAsset, "sha256:" + Sha256(payload_));
  TestResponse slow;
  slow.body = payload_;
  slow.piece_size = 64 * 1024;
  // 1.5 MiB in pieces of 64 KiB is 24 pieces, so the whole body would take several seconds and the
  // stop arrives long before its end.
  slow.piece_delay = 200ms;
  release_.Set(ReleasePath(kLinuxAsset), slow);
  mirror_.Set(MirrorPath(1, kLinuxAsset), payload_);

  base::StopSignal stop;
  // The options only keep a pointer, so the signal has to live until the call has returned.
  options_.Stop = &stop;
  // The first write always reports, so the stop is raised from the first progress report.
  auto st = EnsureCloudflared(target_, "linux", "amd64", kVersion, options_,
                              [&](const DownloadProgress&) { stop.Raise(); });
  ASSERT_FALSE(st);
  // A cancellation keeps its own kind instead of becoming one more line in the list of failed
  // sources.
  EXPECT_TRUE(st.error().Is(base::ErrorKind::Cancelled));
  // The first mirror holds the right file, so zero requests shows that the remaining sources were
  // dropped.
  EXPECT_EQ(mirror_.requests(), 0u);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(DownloadTest, ManagerPathIsUsedOrTheDefaultIsStored) {
  fs::create_directories(target_.parent_path());
  std::ofstream(target_).flush();
  auto manager = NewManager("127.0.0.1:0", 10ms);
  manager->SetBinaryPath(target_.string());
  EXPECT_OK(EnsureBinary(*manager, options_, nullptr));
  EXPECT_OK(manager->EnsureBinary(config::DeploySettings{}, nullptr));  // with deployment settings
  EXPECT_EQ(release_.requests() + api_.requests() + mirror_.requests(), 0u);

  // Without a path the default one is stored, whatever the download's outcome.
  const fs::path fallback = DefaultCloudflaredPath(AcquisitionPlatform().System);
  const fs::path bin = fallback.parent_path().parent_path();
  const bool binExisted = fs::exists(bin);
  options_.Sources.Mirrors.clear();
  auto fresh = NewManager("127.0.0.1:0", 10ms);
  (void)EnsureBinary(*fresh, options_, nullptr);
  EXPECT_EQ(fresh->BinaryPath(), fallback.string());
  if (!binExisted) fs::remove_all(bin);
}

// The program reads its deployment settings once and removes the ORLENTA_*
// variables; a download the manager starts later still goes where the
// settings that came only from those variables said.
TEST_F(DownloadTest, TheManagersDownloadGoesWhereTheSettingsReadAtStartSay) {
  const auto settings = config::LoadDeploySettings(
      dir_ / "no-deploy.yaml", {{"ORLENTA_RELEASE_DOWNLOAD_BASE", options_.Sources.DownloadBase},
                                {"ORLENTA_RELEASE_API_BASE", options_.Sources.APIBase},
                                {"ORLENTA_DOWNLOAD_MIRRORS", mirror_.url("/m1/")}});
  ASSERT_OK(settings);
  const Platform platform = AcquisitionPlatform();
  const std::string asset = fmt::format("cloudflared-{}-{}", platform.System, platform.Arch);
  release_.Set(fmt::format("/dl/{}/{}", kCloudflaredVersion, asset), payload_);
  auto manager = NewManager("127.0.0.1:0", 10ms);
  manager->SetBinaryPath(target_.string());
  // The payload is no real release, so its digest fails; what counts is
  // where it was asked for.
  (void)manager->EnsureBinary(*settings, nullptr);
  const auto asked = release_.received();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].target, fmt::format("/dl/{}/{}", kCloudflaredVersion, asset));
}

TEST(DownloadVerifyTest, SizeDigestAndArchiveFailures) {
  const orlenta::testing::ScratchDir scratch;
  const fs::path& dir = scratch.path();
  const fs::path file = dir / "f";
  const std::string data = Payload(4096, 1);
  std::ofstream(file, std::ios::binary) << data;

  EXPECT_OK(verifyMinSize(file, 4096));  // equal to the minimum passes
  EXPECT_EQ(verifyMinSize(file, 4097).error().text(),
            "文件过小（4096 字节），可能是镜像返回的错误页面");
  EXPECT_THAT(verifyMinSize(dir / "absent", 1).error().text(), StartsWith("读取文件信息失败："));
  EXPECT_OK(verifyFile(file, 1, Upper(Sha256(data))));
  EXPECT_EQ(verifyFile(file, 1, "").error().text(), "SHA256 不匹配，期望 ，实际 " + Sha256(data));
  EXPECT_EQ(*fileSHA256(file), Sha256(data));
  EXPECT_THAT(fileSHA256(dir / "absent").error().text(), StartsWith("打开文件失败："));

  EXPECT_THAT(extractTarGz(dir / "absent", dir / "out").error().text(),
              StartsWith("打开压缩包失败："));
  EXPECT_THAT(extractTarGz(file, dir / "out").error().text(), StartsWith("解压失败："));
}

}  // namespace
}  // namespace orlenta::tunnel
