// Secrets and exposure: the tunnel token and the data key stay out of
// logs, error texts, printed records, the child's command line and the
// files the program writes; the tile server listens on loopback only; user
// information in a remote address is never kept or shown.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/posix_child.h"
#include "config/config.h"
#include "config/deploy_settings.h"
#include "http/local_server.h"
#include "logbus/bus.h"
#include "remote/remote.h"
#include "support/eventually.h"
#include "support/expect_ok.h"
#include "support/test_http_server.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"
#include "tunnel/manager.h"

namespace orlenta::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlenta::testing::Eventually;
using orlenta::testing::ReadFile;
using orlenta::testing::ScratchDir;

using orlenta::testing::ReadLineFrom;
using orlenta::testing::Spawn;

constexpr std::string_view kToken = "eyJhIjoiVE9LRU4tU0VDUkVULTQ3MTEtdG9rZW4ifQ";
constexpr std::string_view kDataKey = "K3y-0f-the-st0res-9q8w7e6r5t4y3u";  // 32 bytes
constexpr std::string_view kPassword = "pw-S3CRET-remote";

void ExpectNoSecret(std::string_view text, std::string_view where) {
  for (std::string_view secret : {kToken, kDataKey, kPassword}) {
    EXPECT_EQ(text.find(secret), std::string_view::npos) << where << " shows a secret: " << text;
  }
}

void ExpectNoSecretInHistory(const logbus::Bus& bus) {
  for (const auto& entry : bus.History()) ExpectNoSecret(entry.Message, "a log line");
}

void ExpectNoSecretInFiles(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) ExpectNoSecret(ReadFile(entry.path()), entry.path().string());
  }
}

// Local addresses (hex "AABBCCDD:PPPP" as the kernel lists them) of the
// listening TCP sockets on `port`.
std::vector<std::string> ListeningAddresses(std::uint16_t port) {
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;  // LISTEN
      if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
        found.push_back(local);
    }
  }
  return found;
}

TEST(Secrets, TunnelTokenStaysInTheChildEnvironmentOnly) {
  ScratchDir dir;
  const fs::path script = dir / "cloudflared";
  // The stand-in prints its arguments and environment names, then keeps
  // running like the real program.
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo $$ > '"
                        << (dir / "pid").string()
                        << "'\n"
                           "echo \"args: $*\"\n"
                           "echo \"starting tunnel\" >&2\n"
                           "exec sleep 60\n";
  fs::permissions(script, fs::perms::owner_all);

  auto bus = logbus::New();
  auto manager = tunnel::NewManager("localhost:0", 50ms);
  manager->SetLogger(bus);
  manager->SetBinaryPath(script.string());
  manager->SetToken(std::string(kToken));
  manager->SetTileHandler(
      [](const base::ServedRequest&, base::ByteBuffer&, std::string&) { return std::nullopt; });
  ASSERT_OK(manager->Start());
  ASSERT_TRUE(
      Eventually([&] { return fs::exists(dir / "pid") && !ReadFile(dir / "pid").empty(); }));
  const std::string pid = ReadFile(dir / "pid").substr(0, ReadFile(dir / "pid").find('\n'));
  ASSERT_TRUE(Eventually([&] { return bus->History().size() >= 2; }));

  // The running child: its command line lacks the token, its environment
  // has it (which shows this check can see it).
  // While the script execs into sleep the kernel briefly shows no command line.
  std::string cmdline;
  ASSERT_TRUE(Eventually([&] {
    cmdline = ReadFile(fs::path("/proc") / pid / "cmdline");
    return !cmdline.empty();
  }));
  ExpectNoSecret(cmdline, "the child's command line");
  EXPECT_NE(
      ReadFile(fs::path("/proc") / pid / "environ").find("TUNNEL_TOKEN=" + std::string(kToken)),
      std::string::npos);

  // The tile server it runs answers on the loopback address only.
  const std::uint16_t port = manager->LocalServerPort();
  ASSERT_NE(port, 0);
  for (const auto& local : ListeningAddresses(port)) {
    EXPECT_EQ(local.substr(0, local.find(':')), "0100007F")
        << "listening on a non-loopback address";
  }
  EXPECT_FALSE(ListeningAddresses(port).empty());
  EXPECT_EQ(tunnel::kDefaultLocalAddr, "localhost:8080");

  ASSERT_OK(manager->Stop());
  // Failures on the way: a second start of a missing program, a restart
  // after the child died.
  manager->SetBinaryPath((dir / "missing").string());
  auto failed = manager->Start();
  ASSERT_FALSE(failed);
  ExpectNoSecret(failed.error().text(), "a start failure");
  ExpectNoSecret(manager->Status().Message, "the status");
  manager->Stop();
  ExpectNoSecretInHistory(*bus);
}

// Removing a variable leaves the block the process started with as it was,
// and the system shows that block to others: the store tool's server, which
// runs for months, must leave nothing of its settings there.
TEST(Secrets, TheServersOriginalEnvironmentHoldsNoSetting) {
  ScratchDir dir;
  const tiles::StoreKey key = tiles::fixtures::TestKey();
  {
    auto store = tiles::Store::OpenStore(dir / "maps.dat", key);
    ASSERT_OK(store);
    ASSERT_OK((*store)->Append({{"m/0/0/0.webp", tiles::fixtures::FakeWebP("tile")}}));
  }
  std::string iv;
  for (std::uint8_t b : key.IV) iv += fmt::format("{:02x}", b);
  tiles::fixtures::WriteFile(dir / "deploy.yaml", "default_public_host: \"tiles.example\"\n");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::vector<std::string> args = {ORLENTA_STORE_BINARY,
                                   "--settings",
                                   (dir / "deploy.yaml").string(),
                                   "serve",
                                   (dir / "maps.dat").string(),
                                   "--listen",
                                   "127.0.0.1:0"};
  std::vector<std::string> env = {"ORLENTA_DATA_KEY=" + key.Key, "ORLENTA_DATA_IV=" + iv,
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = Spawn([&] {
    ::dup2(out[1], 1);
    ::execve(argv[0], argv.data(), envp.data());
  });
  ::close(out[1]);
  const std::string line = ReadLineFrom(out[0], 30s).value_or("");
  ::close(out[0]);
  EXPECT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;  // the key was read
  const std::string environ = ReadFile(fs::path("/proc") / std::to_string(child) / "environ");
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(environ.find("PATH=/usr/bin:/bin"), std::string::npos) << "not the server's block";
  EXPECT_EQ(environ.find("ORLENTA_"), std::string::npos);
  EXPECT_EQ(environ.find(key.Key), std::string::npos);
  EXPECT_EQ(environ.find(iv), std::string::npos);
}

TEST(Secrets, SettingsAndConfigurationNeverShowTheirSecrets) {
  ScratchDir dir;
  // The tunnel configuration: its printed and serialised forms, and the
  // error of a file that fails to parse after naming the token.
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config" / "tunnel.yaml")
      << "token: " << kToken << "\ntunnel: abc\nhostname: tiles.example.test\n";
  auto loaded = config::Load(dir / "config" / "tunnel.yaml");
  ASSERT_FALSE(loaded.Err);
  ASSERT_EQ(loaded.Cfg.Token, kToken);
  ExpectNoSecret(loaded.Cfg.String(), "Config::String");
  ExpectNoSecret(loaded.Cfg.GoString(), "Config::GoString");
  ExpectNoSecret(fmt::format("{}", loaded.Cfg), "formatted Config");
  ExpectNoSecret(boost::json::serialize(config::ToJson(loaded.Cfg)), "Config JSON");
  ExpectNoSecret(config::ToYaml(loaded.Cfg), "Config YAML");

  for (std::string broken : {fmt::format("token: {}\ntunnel: [a, b]\n", kToken),
                             fmt::format("token: {}\nhostname: [{}\n", kToken, kToken),
                             fmt::format("token: {{{}: [\n", kToken)}) {
    std::ofstream(dir / "config" / "tunnel.yaml") << broken;
    auto failed = config::Load(dir / "config" / "tunnel.yaml");
    ASSERT_TRUE(failed.Err) << broken;
    ExpectNoSecret(failed.Err->text(), "a configuration error");
  }

  // Deployment settings: errors about a key or token never quote them.
  const std::vector<std::pair<std::string, std::string>> bad_deploys = {
      {"wrong key length",
       fmt::format("data_key: {}x\ndata_iv: 000102030405060708090a0b0c0d0e0f\n", kDataKey)},
      {"key without iv", fmt::format("data_key: {}\ndefault_tunnel_token: {}\n", kDataKey, kToken)},
      {"bad iv", fmt::format("data_key: {}\ndata_iv: {}\n", kDataKey, kDataKey)},
      {"malformed", fmt::format("data_key: {}\ndefault_tunnel_token: [{}\n", kDataKey, kToken)},
      {"wrong shape",
       fmt::format("data_key: [{}]\ndefault_tunnel_token: {{a: {}}}\n", kDataKey, kToken)},
  };
  for (const auto& [name, text] : bad_deploys) {
    std::ofstream(dir / "deploy.yaml") << text;
    auto settings = config::LoadDeploySettings(dir / "deploy.yaml", {});
    ASSERT_FALSE(settings) << name;
    ExpectNoSecret(settings.error().text(), name);
  }
  auto from_env = config::LoadDeploySettings(dir / "absent.yaml",
                                             {{"ORLENTA_DATA_KEY", std::string(kDataKey) + "!"},
                                              {"ORLENTA_DATA_IV", std::string(kToken)}});
  ASSERT_FALSE(from_env);
  ExpectNoSecret(from_env.error().text(), "settings from the environment");
}

TEST(Secrets, StoresAndTheRecordHoldNoKeyAndNoRemoteCredentials) {
  ScratchDir dir;
  tiles::StoreKey key{std::string(kDataKey), {}};
  auto base = tiles::Store::OpenStore(dir / "data" / "maps.dat", key);
  auto overlay = tiles::Store::OpenStore(dir / "data" / "tiles.dat", key);
  ASSERT_TRUE(base && overlay);
  ASSERT_OK((*base)->Append({{"m/1/2/3.webp", tiles::fixtures::FakeWebP("old")},
                             {"m/1/2/4.webp", tiles::fixtures::FakeWebP("same")}}));

  testing::TestHttpServer remote([](const testing::TestRequest& request) {
    testing::TestResponse r;
    r.headers = {{"ETag", "\"v2\""}};
    r.body = request.target.ends_with("3.webp") ? std::string("RIFF\x10\0\0\0WEBPnewer-tile", 20)
                                                : std::string("RIFF\x08\0\0\0WEBPsame", 16);
    return r;
  });
  const std::string with_password =
      fmt::format("http://operator:{}@127.0.0.1:{}/tiles/", kPassword, remote.port());
  auto updater = tiles::NewRemoteUpdater(*base, *overlay, dir / "data" / "remote-state.json");
  ASSERT_OK(updater);
  auto checked = (*updater)->Check(with_password, "m", false);
  ASSERT_TRUE(checked.Ok()) << checked.Err->text();
  ExpectNoSecret(boost::json::serialize(tiles::ToJson(checked.Value)), "the check result");
  auto applied = (*updater)->Apply(with_password, "m", true);
  ASSERT_TRUE(applied.Ok()) << applied.Err->text();
  ExpectNoSecret(boost::json::serialize(tiles::ToJson(applied.Value)), "the download result");

  // Errors of a server that cannot be reached.
  auto unreachable =
      (*updater)->Check(fmt::format("http://operator:{}@127.0.0.1:1/", kPassword), "m", true);
  for (const auto& e : {unreachable.Err}) {
    if (e) ExpectNoSecret(e->text(), "an unreachable remote");
  }
  ExpectNoSecret(boost::json::serialize(tiles::ToJson(unreachable.Value)),
                 "an unreachable remote's result");
  ExpectNoSecretInFiles(dir.path());
}

}  // namespace
}  // namespace orlenta::reliability
