#include "app/app.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "fake_shell.h"

namespace orlenta::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;

config::DeploySettings Settings() {
  config::DeploySettings settings = config::DefaultDeploySettings();
  settings.DefaultPublicHost = "default.example.test";
  return settings;
}

std::vector<std::string> Messages(const std::vector<logbus::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Level + " " + e.Message);
  return out;
}

// Each test runs in a fresh working directory, where startup looks for
// config/tunnel.yaml.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "app-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  void WriteConfig(const std::string& text) {
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "tunnel.yaml") << text;
  }

  fs::path previous_;
  fs::path dir_;
};

TEST_F(AppTest, StartupLoadsTheConfigurationAndLogsInOrder) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::vector<std::string> log;
    std::string hostname;
  };
  const std::vector<Case> cases = {
      {"no file", nullptr, {"info === Orlenta ==="}, ""},
      {"valid file", "token: abc\nhostname: tiles.example.test\n", {"info === Orlenta ==="},
       "tiles.example.test"},
      {"invalid YAML", "token: [unclosed\n", {"info === Orlenta ===", "warn 读取配置失败："}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    if (c.file != nullptr) WriteConfig(c.file);
    auto app = App::NewApp(Settings());
    EXPECT_EQ(app->cfg()->Hostname, "default.example.test");
    FakeShell shell;
    app->startup(shell);

    auto history = app->GetLogs();
    ASSERT_EQ(history.size(), c.log.size()) << ::testing::PrintToString(Messages(history));
    EXPECT_EQ(history[0].Seq, 1u);
    for (std::size_t i = 0; i < c.log.size(); ++i) {
      EXPECT_TRUE(Messages(history)[i].starts_with(c.log[i])) << Messages(history)[i];
    }
    // The record NewApp made is gone in every case.
    EXPECT_EQ(app->cfg()->Hostname, c.hostname);
    EXPECT_TRUE(shell.events().empty()) << "entries of startup are fetched, not forwarded";
    app->shutdown(shell);
  }
}

TEST_F(AppTest, InvalidConfigurationWarningNamesTheFile) {
  WriteConfig("tunnel: [a, b]\ntoken: secret-token\n");
  auto app = App::NewApp(Settings());
  FakeShell shell;
  app->startup(shell);
  auto history = app->GetLogs();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Level, "warn");
  EXPECT_NE(history[1].Message.find("tunnel.yaml"), std::string::npos) << history[1].Message;
  EXPECT_EQ(history[1].Message.find("secret-token"), std::string::npos);
  EXPECT_EQ(app->cfg()->Token, "");
  app->shutdown(shell);
}

TEST_F(AppTest, EventsBeforeStartupAreDropped) {
  auto app = App::NewApp(Settings());
  FakeShell shell;
  app->emit("status:change", boost::json::object{{"running", false}});
  app->OpenExternal("https://example.com/");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.urls().empty());

  app->startup(shell);
  app->emit("status:change", boost::json::object{{"running", false}});
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].first, "status:change");
  app->shutdown(shell);
}

TEST_F(AppTest, LaterEntriesArriveAsLogEventsAndShutdownEndsTheForwarder) {
  auto app = App::NewApp(Settings());
  FakeShell shell;
  app->startup(shell);
  const auto startup_entries = app->GetLogs().size();
  app->logs()->Info("one");
  app->logs()->Warn("two");
  ASSERT_TRUE(shell.WaitForEvents(2));

  auto events = shell.events();
  EXPECT_EQ(events[0].first, "log:new");
  EXPECT_EQ(boost::json::serialize(events[0].second).find(
                fmt::format(R"({{"seq":{},"time":)", startup_entries + 1)),
            0u)
      << boost::json::serialize(events[0].second);
  EXPECT_EQ(events[1].second.at("message"), "two");
  EXPECT_EQ(events[1].second.at("level"), "warn");

  // Entries still queued at shutdown are sent; shutdown returns only when
  // the forwarder has ended, and the bus takes nothing more.
  for (int i = 0; i < 20; ++i) app->logs()->Info("burst {}", i);
  app->shutdown(shell);
  EXPECT_EQ(shell.events().size(), 22u);
  const auto kept = app->GetLogs().size();
  app->logs()->Info("after");
  app->emit("status:change", nullptr);
  EXPECT_EQ(app->GetLogs().size(), kept);
  EXPECT_EQ(shell.events().size(), 22u);
}

TEST_F(AppTest, OpenExternalHandsNonEmptyAddressesToTheShell) {
  auto app = App::NewApp(Settings());
  FakeShell shell;
  app->startup(shell);
  // The address check is the shell's own; the application passes every
  // non-empty address on and ignores the empty one.
  for (const char* address : {"", "https://example.com/map", "file:///etc/passwd"}) {
    app->OpenExternal(address);
  }
  EXPECT_EQ(shell.urls(), (std::vector<std::string>{"https://example.com/map", "file:///etc/passwd"}));
  app->shutdown(shell);
}

TEST_F(AppTest, DataDirIsBesideTheExecutableAndOpensAsAFileURL) {
  auto app = App::NewApp(Settings());
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  auto data = app->dataDir();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, exe->parent_path() / "data");

  FakeShell shell;
  app->startup(shell);
  app->OpenDataDir();
  ASSERT_EQ(shell.file_urls().size(), 1u);
  std::string url = shell.file_urls()[0];
  EXPECT_TRUE(url.starts_with("file:///")) << url;
  EXPECT_TRUE(url.ends_with("/data")) << url;
  EXPECT_EQ(url.find("//", 7), std::string::npos) << url;
  app->shutdown(shell);
}

}  // namespace
}  // namespace orlenta::app
