#include "tunnel/manager.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/expect_ok.h"
#include "support/http_test_client.h"
#include "support/posix_child.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"
#include "tunnel/log_writer.h"

// POSIX leaves this declaration to the program. It has to stay outside the namespaces to name the
// C library's variable.
extern char** environ;

namespace orlenta::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlenta::testing::Eventually;
using orlenta::testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr auto kPatience = 20s;  // generous: the machine may be loaded

// Keeps the logged entries in arrival order and wakes waiting tests. The manager may log from its
// own threads while a test reads, so access to the entries goes through the mutex.
class RecordingLogger : public base::Logger {
 public:
  void Log(std::string_view level, std::string message) override {
    {
      std::lock_guard lock(mu_);
      entries_.emplace_back(std::string(level), std::move(message));
    }
    cv_.notify_all();
  }

  // Returns a copy, so a test can walk the entries without the lock while more are being logged.
  std::vector<std::pair<std::string, std::string>> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

  // Waits until some entry's message starts with `prefix`.
  bool WaitFor(std::string_view prefix, int count = 1) {
    // The predicate runs with mu_ held, hence CountLocked and not Count, which would lock the same
    // mutex twice. Entries logged before the call count too: to await a second occurrence, pass 2.
    // After kPatience the result is false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return CountLocked(prefix) >= count; });
  }

  int Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return CountLocked(prefix);
  }

 private:
  int CountLocked(std::string_view prefix) {
    int n = 0;
    for (const auto& e : entries_) n += e.second.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::mutex mu_;  // guards entries_
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Empty pieces in the middle are kept, but a separator at the very end adds none: "1\n2\n" gives
// two parts, and empty text gives no parts. Pid counts rely on this.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Stands in for cloudflared: a shell script in a temporary folder that
// records how it was started and then behaves as the test asks.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<RecordingLogger>();
    // Port 0 lets the system pick a free port, and the short first reconnect delay keeps restart
    // tests quick.
    manager_ = NewManager("127.0.0.1:0", 50ms);
    manager_->SetLogger(logs_);
    manager_->SetBinaryPath(script_.string());
  }

  // Ends the manager while the logger and the scratch folder still exist, since its child and
  // tasks may use both.
  void TearDown() override { manager_.reset(); }

  // Every run appends its pid to "pids", writes its arguments one per line
  // to "args" and its environment (NUL separated) to "env", then runs `rest`.
  void WriteScript(const std::string& rest) {
    // D is set first so that `rest` can use it too. The environment is read from /proc, which
    // shows what the shell was started with, not what it changed later.
    std::string text = "#!/bin/sh\nD='" + dir_.string() + "'\n" +
                       "echo $$ >> \"$D/pids\"\n"
                       "printf '%s\\n' \"$@\" > \"$D/args\"\n"
                       "cat /proc/$$/environ > \"$D/env\"\n" +
                       rest + "\n";
    // Written aside and renamed, so a start never sees a half-written file.
    fs::path temp = dir_ / "script.tmp";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is made executable and renamed.
    std::ofstream(temp) << text;
    fs::permissions(temp, fs::perms::owner_all);
    fs::rename(temp, script_);
  }

  std::vector<std::string> Pids() { return Split(ReadFile(dir_ / "pids"), '\n'); }
  std::vector<std::string> Args() { return Split(ReadFile(dir_ / "args"), '\n'); }
  std::vector<std::string> Env() { return Split(ReadFile(dir_ / "env"), '\0'); }
  // The script writes "env" last, so content there means "pids" and "args" are complete. Existence
  // alone is not enough, because the shell creates the file before cat fills it.
  bool Started() { return fs::exists(dir_ / "env") && !Env().empty(); }

  orlenta::testing::ScratchDir scratch_;
  // Members are initialised in declaration order: dir_ needs scratch_, and script_ needs dir_.
  const fs::path dir_ = scratch_.path();
  const fs::path script_ = dir_ / "cloudflared";
  std::shared_ptr<RecordingLogger> logs_;
  std::unique_ptr<Manager> manager_;
};

std::vector<std::string> ParentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

TEST_F(ManagerTest, TokenModePassesTheTokenOnlyInTheEnvironment) {
  WriteScript("exec sleep 1000");
  manager_->SetToken("secret-token");
  ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return Started(); }));

  EXPECT_THAT(Args(), ElementsAre("tunnel", "run", "--protocol", "http2"));
  std::vector<std::string> env = Env();
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "TUNNEL_TOKEN=secret-token");
  env.pop_back();
  EXPECT_EQ(env, ParentEnvironment());

  auto status = manager_->Status();
  EXPECT_TRUE(status.Running);
  EXPECT_EQ(status.Message, "Tunnel 运行中");

  auto again = manager_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Tunnel 已在运行中");
  EXPECT_EQ(Pids().size(), 1u);
}

TEST_F(ManagerTest, CredentialsModeInheritsTheEnvironment) {
  WriteScript("exec sleep 1000");
  manager_->SetCredentials("tunnel-id", "/etc/creds.json");
  ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return Started(); }));

  EXPECT_THAT(Args(), ElementsAre("tunnel", "run", "--credentials-file", "/etc/creds.json",
                                  "--protocol", "http2", "tunnel-id"));
  EXPECT_EQ(Env(), ParentEnvironment());
}

// Credentials are checked before the binary path: the first row lacks both and reports the
// credentials. A tunnel id without a file, or a file without an id, counts as not configured.
TEST_F(ManagerTest, ConfigurationIsCheckedInOrder) {
  struct Case {
    std::string token, tunnel_id, creds_file, binary;
    std::string error;
  };
  const Case cases[] = {
      {"", "", "", "", "未配置 Token 或证书"},
      {"", "id", "", "/bin/true", "未配置 Token 或证书"},
      {"", "", "creds.json", "/bin/true", "未配置 Token 或证书"},
      {"tok", "", "", "", "未指定 cloudflared 路径"},
      {"", "id", "creds.json", "", "未指定 cloudflared 路径"},
  };
  for (const Case& c : cases) {
    auto manager = NewManager("127.0.0.1:0", 50ms);
    manager->SetToken(c.token);
    manager->SetCredentials(c.tunnel_id, c.creds_file);
    manager->SetBinaryPath(c.binary);
    auto started = manager->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    EXPECT_EQ(manager->Status().Message, "Tunnel 未启动");
  }
}

TEST_F(ManagerTest, LocalServerRunsWithTheTunnelOnlyWhenAHandlerIsInstalled) {
  WriteScript("exec sleep 1000");
  manager_->SetToken("tok");
  ASSERT_OK(manager_->Start());
  EXPECT_EQ(manager_->LocalServerPort(), 0);
  EXPECT_EQ(manager_->Status().LocalAddr, "127.0.0.1:0");
  ASSERT_OK(manager_->Stop());

  manager_->SetTileHandler([](const base::ServedRequest& request, base::ByteBuffer& body,
                              std::string&) -> std::optional<base::HttpReply> {
    if (request.Path == "/t/1.webp") {
      body.Assign("w");
      return base::HttpReply{200, "image/webp"};
    }
    return std::nullopt;
  });
  ASSERT_OK(manager_->Start());
  std::uint16_t port = manager_->LocalServerPort();
  ASSERT_NE(port, 0);
  {
    httptest::RawConnection c(port);
    c.Send(httptest::Get("/t/1.webp"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "w");
  }
  ASSERT_OK(manager_->Stop());
  EXPECT_EQ(manager_->LocalServerPort(), 0);
  EXPECT_THROW(httptest::RawConnection{port}, boost::system::system_error);
}

TEST_F(ManagerTest, BusyPortFailsBeforeAnyChildStarts) {
  WriteScript("exec sleep 1000");
  boost::asio::io_context ctx;
  // Binds and listens on a free port, and holds it until the test ends.
  boost::asio::ip::tcp::acceptor taken(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  manager_->SetLocalAddr(addr);
  manager_->SetToken("tok");
  // The handler serves nothing; it is installed only so that Start has to open the local server.
  manager_->SetTileHandler([](auto&, auto&, auto&) { return std::nullopt; });

  auto started = manager_->Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), StartsWith("本地服务监听 " + addr + " 失败："));
  EXPECT_FALSE(fs::exists(dir_ / "pids"));
  EXPECT_EQ(manager_->Status().Message, "Tunnel 未启动");
}

// The counterpart of the busy port test: the server comes up before the child is launched, and a
// failed launch does not take it down again.
TEST_F(ManagerTest, ChildThatCannotStartLeavesTheLocalServerUp) {
  manager_->SetBinaryPath((dir_ / "missing").string());
  manager_->SetToken("tok");
  manager_->SetTileHandler([](auto&, auto&, auto&) { return std::nullopt; });
  auto started = manager_->Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), StartsWith("启动 cloudflared 失败："));
  EXPECT_NE(manager_->LocalServerPort(), 0);
  EXPECT_FALSE(manager_->Status().Running);
}

TEST_F(ManagerTest, StopKillsTheChildQuietly) {
  WriteScript("exec sleep 1000");
  manager_->SetToken("tok");
  ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return !Pids().empty(); }));
  pid_t pid = std::stoi(Pids()[0]);

  ASSERT_OK(manager_->Stop());
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
  auto status = manager_->Status();
  EXPECT_FALSE(status.Running);
  EXPECT_FALSE(status.Connecting);
  EXPECT_EQ(status.Message, "Tunnel 未启动");
  EXPECT_OK(manager_->Stop());  // stopping twice is harmless
  // The manager's end waits for its tasks, the child's waiter among them:
  // a wrong warning about the killed child would be in the log by now.
  manager_.reset();
  EXPECT_EQ(logs_->Count("Tunnel 意外断开"), 0);
}

TEST_F(ManagerTest, UnexpectedExitReconnects) {
  // The first run exits with status 1; the restart stays up.
  WriteScript(
      "if [ ! -e \"$D/failed-once\" ]; then touch \"$D/failed-once\"; exit 1; fi\n"
      "exec sleep 1000");
  manager_ = NewManager("127.0.0.1:0", 1s);
  manager_->SetLogger(logs_);
  manager_->SetBinaryPath(script_.string());
  manager_->SetToken("tok");
  ASSERT_OK(manager_->Start());

  ASSERT_TRUE(logs_->WaitFor("Tunnel 意外断开"));
  EXPECT_TRUE(Eventually([&] {
    auto s = manager_->Status();
    return s.Connecting && !s.Running && s.Message == "Tunnel 正在重连...";
  }));
  ASSERT_TRUE(logs_->WaitFor("Tunnel 重连成功"));
  EXPECT_TRUE(manager_->Status().Running);
  EXPECT_FALSE(manager_->Status().Connecting);
  EXPECT_TRUE(Eventually([&] { return Pids().size() == 2; }));

  auto entries = logs_->entries();
  EXPECT_THAT(entries,
              ::testing::Contains(Pair("warn", "Tunnel 意外断开，开始重连：exit status 1")));
  EXPECT_THAT(entries, ::testing::Contains(Pair("info", "Tunnel 重连成功")));
}

TEST_F(ManagerTest, FailedRestartsAreLoggedAndRetried) {
  // Exits cleanly, and is gone when the first restart is tried.
  WriteScript("rm -f \"$0\"\nexit 0");
  manager_->SetToken("tok");
  ASSERT_OK(manager_->Start());
  ASSERT_TRUE(logs_->WaitFor("Tunnel 意外断开，开始重连：<nil>"));
  ASSERT_TRUE(logs_->WaitFor("Tunnel 重连失败：启动 cloudflared 失败：", 2));

  WriteScript("exec sleep 1000");
  ASSERT_TRUE(logs_->WaitFor("Tunnel 重连成功"));
  EXPECT_TRUE(manager_->Status().Running);
}

// The waits of one sequence double from the first delay and stop growing at
// a minute; the next sequence starts from the first delay again.
TEST_F(ManagerTest, ReconnectDelaysDoubleUpToAMinuteAndStartOverNextTime) {
  // Exits at once and is gone when the restarts are tried.
  WriteScript("rm -f \"$0\"\nexit 0");
  manager_ = NewManager("127.0.0.1:0");  // the real first delay of 3 s
  manager_->SetLogger(logs_);
  manager_->SetBinaryPath(script_.string());
  manager_->SetToken("tok");
  std::mutex mu;  // guards waits
  std::vector<std::chrono::milliseconds> waits;
  manager_->SetReconnectWait([&](const base::StopSignal&, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu);
    waits.push_back(delay);
    if (waits.size() == 7) WriteScript("exec sleep 1000");  // the seventh restart succeeds
    return waits.size() == 8;  // as if stopped during the second sequence's first wait
  });
  ASSERT_OK(manager_->Start());
  ASSERT_TRUE(logs_->WaitFor("Tunnel 重连成功"));
  EXPECT_EQ(logs_->Count("Tunnel 重连失败：启动 cloudflared 失败："), 6);

  ASSERT_TRUE(Eventually([&] { return Pids().size() == 2; }));
  ::kill(std::stoi(Pids().back()), SIGKILL);
  ASSERT_TRUE(logs_->WaitFor("Tunnel 意外断开", 2));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waits.size() == 8;
  }));
  manager_.reset();  // no task may call the wait above once the test returns
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{3s, 6s, 12s, 24s, 48s, 60s, 60s, 3s}));
}

TEST_F(ManagerTest, StopDuringReconnectWaitEndsItAtOnce) {
  WriteScript("exit 1");
  manager_ = NewManager("127.0.0.1:0", 1h);
  manager_->SetLogger(logs_);
  manager_->SetBinaryPath(script_.string());
  manager_->SetToken("tok");
  ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return manager_->Status().Connecting; }));

  ASSERT_OK(manager_->Stop());
  auto status = manager_->Status();
  EXPECT_FALSE(status.Connecting);
  EXPECT_EQ(status.Message, "Tunnel 未启动");
  std::size_t logged = logs_->entries().size();
  // Destroying the manager joins its tasks: it returns only because the
  // hour-long wait was interrupted.
  manager_.reset();
  EXPECT_EQ(logs_->entries().size(), logged);
  EXPECT_EQ(logs_->Count("Tunnel 重连"), 0);
  EXPECT_EQ(Pids().size(), 1u);
}

TEST_F(ManagerTest, ChildOutputBecomesLogLines) {
  WriteScript("printf 'e1\\r\\ne2\\r\\n' >&2\nprintf 'o1\\r\\n\\n\\no2\\n'\nexec sleep 1000");
  manager_->SetToken("tok");
  ASSERT_OK(manager_->Start());
  ASSERT_TRUE(logs_->WaitFor("cloudflared: ", 4));

  std::vector<std::pair<std::string, std::string>> err, out;
  for (const auto& e : logs_->entries()) {
    if (e.first == "warn") err.push_back(e);
    if (e.first == "info") out.push_back(e);
  }
  EXPECT_THAT(err, ElementsAre(Pair("warn", "cloudflared: e1"), Pair("warn", "cloudflared: e2")));
  EXPECT_THAT(out, ElementsAre(Pair("info", "cloudflared: o1"), Pair("info", "cloudflared: o2")));
}

TEST_F(ManagerTest, LogWriterSplitsOneChunkIntoEntries) {
  logWriter err(*manager_, "err");
  logWriter out(*manager_, "out");
  EXPECT_EQ(err.Write("first\r\nsecond\r\n"), 15u);
  // Blank lines log nothing, yet the full byte count is returned.
  EXPECT_EQ(err.Write("\n\n"), 2u);
  // Nothing is held back between writes: a chunk without a line feed is logged at once, and the
  // rest becomes a second entry that keeps its leading space.
  out.Write("partial");
  out.Write(" line\n");
  EXPECT_THAT(
      logs_->entries(),
      ElementsAre(Pair("warn", "cloudflared: first"), Pair("warn", "cloudflared: second"),
                  Pair("info", "cloudflared: partial"), Pair("info", "cloudflared:  line")));

  // Without a logger, output is dropped and still reported as written.
  auto silent = NewManager();
  EXPECT_EQ(logWriter(*silent, "err").Write("x\n"), 2u);
}

}  // namespace
}  // namespace orlenta::tunnel
