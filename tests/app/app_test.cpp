/*
 * Runs the application object against a scratch data folder and a FakeShell that records what
 * would reach the window. Typically a test builds an App with NewApp, hands it the shell through
 * startup, acts, and then compares two records of the same run: the log history from GetLogs and
 * the events the shell received. A loading task runs beside the test after startup, so checks
 * either look at a fixed beginning of the log or wait for that task first. The tests under
 * ORLENTA_WINDOW_BINARY run the program itself and judge it by exit status and output.
 */
#include "app/app.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/files.h"
#include "support/expect_ok.h"
#include "support/run_command.h"
#include "support/tile_fixtures.h"

namespace orlenta::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::FakeShell;
using testing::Messages;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TestSettings;
using testing::WriteFile;

using AppTest = AppFixture;

TEST_F(AppTest, StartupLoadsTheConfigurationAndLogsInOrder) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    // Beginnings of the first log lines, each as "level message". The loading task may append
    // more, so the tail is left open.
    std::vector<std::string> log;
    std::string hostname;
  };
  const std::vector<Case> cases = {
      {"no file", nullptr, {"info === Orlenta ===", "info 正在加载地图数据..."}, ""},
      {"valid file",
       "token: abc\nhostname: tiles.example.test\n",
       {"info === Orlenta ===", "info 正在加载地图数据..."},
       "tiles.example.test"},
      {"invalid YAML",
       "token: [unclosed\n",
       {"info === Orlenta ===", "warn 读取配置失败：", "info 正在加载地图数据..."},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share dir_, so a file left by one case would be read by a case that brings none.
    fs::remove_all(dir_ / "config");
    if (c.file != nullptr) WriteConfig(c.file);
    auto app = App::NewApp(TestSettings(), AppOptions{data(), cloudflared(), "127.0.0.1:0"});
    // Before startup the host name is the built-in default: NewApp does not read the configuration
    // file, startup does.
    EXPECT_EQ(app->cfg()->Hostname, "default.example.test");
    FakeShell shell;
    app->startup(shell);

    auto history = app->GetLogs();
    ASSERT_GE(history.size(), c.log.size()) << ::testing::PrintToString(Messages(history));
    EXPECT_EQ(history[0].Seq, 1u);
    for (std::size_t i = 0; i < c.log.size(); ++i) {
      EXPECT_TRUE(Messages(history)[i].starts_with(c.log[i])) << Messages(history)[i];
    }
    // The record NewApp made is gone in every case.
    EXPECT_EQ(app->cfg()->Hostname, c.hostname);
    // Shutdown sends what is still queued and ends the forwarder, so the event list read next is
    // complete.
    app->shutdown(shell);
    // Entries written before the forwarder subscribed are fetched, not
    // forwarded; from "正在加载地图数据..." on they arrive as log:new.
    const auto events = shell.events();
    ASSERT_FALSE(events.empty());
    // Sequence numbers start at 1, so the last expected line has a number equal to the list's
    // size. With no file that is entry 2, with invalid YAML entry 3, because the warning pushes
    // the loading line back by one.
    EXPECT_EQ(events[0].second.at("seq").to_number<std::uint64_t>(), c.log.size());
    for (const auto& [event, payload] : events) EXPECT_EQ(event, "log:new");
  }
}

// The text is well-formed YAML, but a list is not accepted under "tunnel". The file is rejected as
// a whole: the token on its second line is not kept either.
TEST_F(AppTest, InvalidConfigurationWarningNamesTheFile) {
  WriteConfig("tunnel: [a, b]\ntoken: secret-token\n");
  App& app = Start();
  auto history = app.GetLogs();
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[1].Level, "warn");
  EXPECT_NE(history[1].Message.find("tunnel.yaml"), std::string::npos) << history[1].Message;
  // The log is shown on the page, so the warning must not quote values from the file.
  EXPECT_EQ(history[1].Message.find("secret-token"), std::string::npos);
  EXPECT_EQ(app.cfg()->Token, "");
}

TEST_F(AppTest, UnknownSettingKeysAreReportedOnceInTheLogAndOnStandardError) {
  WriteConfig("hostnme: typo.test\nhostname: h.test\n");
  auto settings = TestSettings();
  settings.UnknownKeys = {"tile_cache_contrl"};
  // Unknown keys come from two places: the deploy settings, set here by hand, and the
  // configuration file. The capture starts after this call, so both lines on standard error must
  // come from startup, the settings' key first.
  app_ = App::NewApp(settings, AppOptions{data(), cloudflared(), "127.0.0.1:0"});
  ::testing::internal::CaptureStderr();
  app_->startup(shell_);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "未知的设置项：tile_cache_contrl\n未知的设置项：hostnme\n");
  std::vector<std::string> reported;
  // The log also holds the banner and whatever the loading task has written, so the reports are
  // picked out by their text.
  for (const auto& line : Log()) {
    if (line.find("未知的设置项") != std::string::npos) reported.push_back(line);
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"warn 未知的设置项：tile_cache_contrl",
                                                "warn 未知的设置项：hostnme"}));
  // Never fatal: the rest of the file still counts.
  EXPECT_EQ(app_->cfg()->Hostname, "h.test");
}

TEST_F(AppTest, EventsBeforeStartupAreDropped) {
  auto app = App::NewApp(TestSettings(), AppOptions{data(), cloudflared(), "127.0.0.1:0"});
  FakeShell shell;
  app->emit("status:change", boost::json::object{{"running", false}});
  app->OpenExternal("https://example.com/");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.urls().empty());

  app->startup(shell);
  app->emit("status:change", boost::json::object{{"running", false}});
  // Exactly one event: the emit made before startup was dropped, not kept for delivery once a
  // shell existed.
  ASSERT_EQ(shell.events("status:change").size(), 1u);
  app->shutdown(shell);
}

TEST_F(AppTest, LaterEntriesArriveAsLogEventsAndShutdownEndsTheForwarder) {
  App& app = Start();
  // Let the loading task report (no maps.dat here), and that report reach
  // the shell, before counting.
  ASSERT_TRUE(WaitForLoader());
  // The log must be quiet before it is counted. A loader entry arriving later would shift both the
  // event positions and the sequence number expected below.
  const auto startup_entries = app.GetLogs().size();
  ASSERT_TRUE(shell_.WaitForLogEntry(startup_entries));
  const auto before = shell_.events().size();
  app.logs()->Info("one");
  app.logs()->Warn("two");
  ASSERT_TRUE(shell_.WaitForEvents(before + 2));

  auto events = shell_.events();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(events[0].first, "log:new");
  // The time differs from run to run, so the text is compared just up to that field, and a find
  // result of 0 means it stands at the very start. With three startup entries the expected
  // beginning carries seq 4.
  EXPECT_EQ(boost::json::serialize(events[0].second)
                .find(fmt::format(R"({{"seq":{},"time":)", startup_entries + 1)),
            0u)
      << boost::json::serialize(events[0].second);
  EXPECT_EQ(events[1].second.at("message"), "two");
  EXPECT_EQ(events[1].second.at("level"), "warn");

  // Entries still queued at shutdown are sent; shutdown returns only when
  // the forwarder has ended, and the bus takes nothing more.
  for (int i = 0; i < 20; ++i) app.logs()->Info("burst {}", i);
  app.shutdown(shell_);
  // 22 is the two entries "one" and "two" plus the burst of 20. None of the burst is awaited
  // before shutdown, so the exact count shows that the queue was drained.
  EXPECT_EQ(shell_.events().size(), before + 22u);
  const auto kept = app.GetLogs().size();
  app.logs()->Info("after");
  app.emit("status:change", nullptr);
  EXPECT_EQ(app.GetLogs().size(), kept);
  EXPECT_EQ(shell_.events().size(), before + 22u);
  app_.reset();
}

TEST_F(AppTest, OpenExternalHandsNonEmptyAddressesToTheShell) {
  App& app = Start();
  // The address check is the shell's own; the application passes every
  // non-empty address on and ignores the empty one.
  for (const char* address : {"", "https://example.com/map", "file:///etc/passwd"}) {
    app.OpenExternal(address);
  }
  EXPECT_EQ(shell_.urls(),
            (std::vector<std::string>{"https://example.com/map", "file:///etc/passwd"}));
}

TEST_F(AppTest, DataDirIsBesideTheExecutableAndOpensAsAFileURL) {
  // Without AppOptions the folder is derived from the running executable, which here is the test
  // binary.
  auto app = App::NewApp(TestSettings());
  auto exe = base::ExecutablePath();
  ASSERT_OK(exe);
  auto folder = app->dataDir();
  ASSERT_OK(folder);
  EXPECT_EQ(*folder, exe->parent_path() / "data");

  App& started = Start();
  started.OpenDataDir();
  ASSERT_EQ(shell_.file_urls().size(), 1u);
  std::string url = shell_.file_urls()[0];
  EXPECT_EQ(url, "file://" + data().string());
}

TEST_F(AppTest, ASecondProgramOnTheSameDataFolderRefusesToStart) {
  const std::string refusal = "另一个 Orlenta 已在运行：" + data().string();
  auto first = App::NewApp(TestSettings(), AppOptions{data(), cloudflared(), "127.0.0.1:0"});
  // The lock works between two App objects of one process as well, so no second program is needed
  // for this test.
  ASSERT_OK(first->LockDataDir());
  auto second = App::NewApp(TestSettings(), AppOptions{data(), cloudflared(), "127.0.0.1:0"});
  auto refused = second->LockDataDir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), refusal);
  // The refusal is both returned and logged. It is the sole entry, since the banner is not written
  // until startup.
  EXPECT_EQ(Messages(second->GetLogs()), std::vector<std::string>{"error " + refusal});
  // Destroying the holder gives the lock back. The application built next is a temporary, which
  // releases it again at the end of the statement.
  first.reset();
  EXPECT_OK(
      App::NewApp(TestSettings(), AppOptions{data(), cloudflared(), "127.0.0.1:0"})->LockDataDir());
}

#ifdef ORLENTA_WINDOW_BINARY
// The real program, copied into a distribution folder whose data folder is
// locked as a running window locks it: it says why on standard error, opens
// no window and leaves the folder as it was.
TEST_F(AppTest, TheProgramRefusesADataFolderInUseAndTouchesNothing) {
  // The program finds its settings and data folder beside its own executable, so the copy makes
  // dir_ its distribution folder.
  const fs::path program = dir_ / "orlenta";
  fs::copy_file(ORLENTA_WINDOW_BINARY, program);
  WriteFile(dir_ / "deploy.yaml",
            "data_key: \"0123456789abcdefghijklmnopqrstuv\"\ndata_iv: "
            "\"000102030405060708090a0b0c0d0e0f\"\n");
  // An application that got as far as opening this overlay would rename it to a backup. Finding it
  // unchanged shows that the lock is checked before the overlay is opened.
  WriteFile(data() / "tiles.dat", "an overlay in an old format");
  // Taken before the first listing, so a lock file made here appears in both listings and does not
  // count as a change.
  auto running = base::FolderLock::Acquire(data());
  ASSERT_OK(running);
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data()))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; without sorting, two equal folders could compare
    // as different.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + dir_.string()};  // no display either
  const auto run = orlenta::testing::RunCommand({program.string()}, &env);
  EXPECT_EQ(run.exit_code, 1);
  // Without a display, opening a window would fail with another message. Getting this one shows
  // that the lock is tried before the window.
  EXPECT_EQ(run.err, "启动失败: 另一个 Orlenta 已在运行：" + data().string() + "\n");
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(ReadFile(data() / "tiles.dat"), "an overlay in an old format");
}

// What a launcher or a supervisor sees: a start that fails is a failure, and
// questions are answered without a window.
TEST_F(AppTest, TheProgramsExitStatusSaysWhatHappened) {
  const fs::path program = dir_ / "orlenta";
  fs::copy_file(ORLENTA_WINDOW_BINARY, program);
  const std::string key_lines =
      "data_key: \"0123456789abcdefghijklmnopqrstuv\"\ndata_iv: "
      "\"000102030405060708090a0b0c0d0e0f\"\n";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + dir_.string()};  // no display
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string settings;  // deploy.yaml beside the program
    // 0 is an answered question, 1 a start that failed, and 2 arguments the program does not
    // accept.
    int status;
    std::string out;  // prefix of standard output
    std::string err;  // prefix of standard error
  };
  const Case cases[] = {
      {"help", {"--help"}, key_lines, 0, "usage: orlenta [--help | --version]\n", ""},
      {"version", {"--version"}, key_lines, 0, "orlenta " ORLENTA_VERSION "\n", ""},
      {"an unknown flag",
       {"--fullscreen"},
       key_lines,
       2,
       "",
       "orlenta: unknown argument \"--fullscreen\"\nusage: orlenta"},
      {"a stray argument", {"maps.dat"}, key_lines, 2, "", "orlenta: unknown argument"},
      {"help with more", {"--help", "extra"}, key_lines, 2, "", "orlenta: unknown argument"},
      {"no display", {}, key_lines, 1, "", "启动失败: 无法打开窗口："},
      {"settings that do not parse", {}, "data_key: [unclosed\n", 1, "", "启动失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ / "deploy.yaml", c.settings);
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = orlenta::testing::RunCommand(argv, &env);
    EXPECT_EQ(run.exit_code, c.status);
    EXPECT_THAT(run.out, StartsWith(c.out));
    EXPECT_THAT(run.err, StartsWith(c.err));
    // Every string starts with the empty prefix, so the check above proves nothing for an empty
    // expectation. An empty field means the stream must stay silent.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    // Starts with status 1 are left out, as they may reach the lock before failing. Nothing clears
    // the folder between cases, so rows that start the program must stay after those that just
    // answer.
    if (c.status != 1) {
      EXPECT_FALSE(fs::exists(data() / "orlenta.lock")) << "an answer takes no data folder";
    }
  }
}
#endif

}  // namespace
}  // namespace orlenta::app
