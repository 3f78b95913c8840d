// `orlenta-store serve` as a real process answering over real HTTP.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store_tool.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/posix_child.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

// POSIX leaves the declaration of environ to the program. It stands outside the namespaces because
// inside one it would name a different variable from the C library's.
extern char** environ;

namespace orlenta::tools {
namespace {

namespace fs = std::filesystem;
using orlenta::testing::WriteFile;
using ::testing::HasSubstr;

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    WriteFile(dir_ / "deploy.yaml",
              "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
              "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
    // The same length, another key.
    WriteFile(dir_ / "other.yaml",
              "data_key: \"vutsrqponmlkjihgfedcba9876543210\"\n"
              "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  }
  static std::string WebP(std::string_view payload) {
    return std::string("RIFF\0\0\0\0WEBP", 12) + std::string(payload);
  }

  // Clears both streams first, so a check after Run sees the text of that run alone. The settings
  // option goes in front of the subcommand.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"--settings", (dir_ / "deploy.yaml").string()});
    return RunStoreTool(args, out_, err_, {});
  }

  // A store packed from {key: tile}.
  fs::path Pack(const std::string& name, const std::map<std::string, std::string>& tiles) {
    // The map's keys become paths below the source folder, and pack turns those paths back into
    // tile keys.
    for (const auto& [key, tile] : tiles) WriteFile(dir_ / (name + "-src") / key, tile);
    const fs::path store = dir_ / (name + ".dat");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a path.
    EXPECT_EQ(Run({"pack", (dir_ / (name + "-src")).string(), "-o", store.string()}), 0)
        << err_.str();
    return store;
  }

  // Must stay ahead of dir_, which is initialised from it.
  orlenta::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  std::ostringstream out_, err_;
};

// Reads until a line feed arrives or the pipe ends, waiting up to 60 s.
std::string ReadLine(int fd) {
  // Reads one byte at a time so that nothing after the line feed is taken; RestOfOutput needs
  // those bytes later.
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    // A timeout, an error and the end of the pipe all leave the loop, and the caller gets what has
    // arrived so far, possibly nothing.
    if (::poll(&p, 1, 60'000) <= 0 || ::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// Blocks until the last write end of the pipe is closed, so it is for use after the child has
// ended.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// `orlenta-store serve` running as a child process until Stop.
class ServeProcess {
 public:
  // Returns once the child has printed its first line, so the port is known and a test may connect
  // at once. If anything fails before that, port() stays 0.
  explicit ServeProcess(const std::vector<std::string>& serve_args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the write ends become standard output and standard error.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = {ORLENTA_STORE_BINARY};
    args.insert(args.end(), serve_args.begin(), serve_args.end());
    // These pointers refer to the strings in args, so args must be complete by now and stay
    // untouched until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On failure the pid is reset to 0, the mark for "no child" that Stop and the destructor test.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // The parent's write ends are closed by now, so a child that dies without a word ends this
    // read instead of using up the timeout.
    listening_line_ = ReadLine(out_);
    if (listening_line_.starts_with("listening on 127.0.0.1:")) {
      // The tests listen on port 0 and the system picks the port, so this line is where they learn
      // it. A line ending in ":40123" gives 40123; stoi stops at the line feed.
      port_ = static_cast<std::uint16_t>(
          std::stoi(listening_line_.substr(listening_line_.rfind(':') + 1)));
    }
  }
  ~ServeProcess() {
    // Ends the child when a failed ASSERT left the test before its own Stop.
    if (pid_ != 0) Stop();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  // A copy would signal the same child and close the same descriptors twice.
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  const std::string& listening_line() const { return listening_line_; }
  std::uint16_t port() const { return port_; }

  // SIGTERM, then the wait status.
  int Stop() {
    int status = -1;
    if (pid_ != 0 && ::kill(pid_, SIGTERM) == 0 && ::waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = 0;
    return status;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // The next line of standard output or standard error, waiting for it.
  std::string NextLine() { return ReadLine(out_); }
  std::string NextErrorLine() { return ReadLine(err_); }
  // What the process wrote after its first line, once it has ended.
  std::string RestOfOutput() { return ReadAll(out_); }
  std::string Errors() { return ReadAll(err_); }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  int err_ = -1;
  std::string listening_line_;
  std::uint16_t port_ = 0;
};

TEST_F(ServeTest, AnswersTilesOverHttpAndStopsOnSigterm) {
  const fs::path base =
      Pack("base", {{"m/1/0/0.webp", WebP("base0")}, {"m/1/0/1.webp", WebP("base1")}});
  const fs::path overlay = Pack("overlay", {{"m/1/0/1.webp", WebP("newer1")}});

  ServeProcess serve({"--settings", (dir_ / "deploy.yaml").string(), "serve", base.string(),
                      "--overlay", overlay.string(), "--listen", "127.0.0.1:0", "--traffic"});
  ASSERT_THAT(serve.listening_line(), ::testing::StartsWith("listening on 127.0.0.1:"));
  const std::uint16_t port = serve.port();
  ASSERT_NE(port, 0);

  struct Case {
    const char* target;
    std::string status_line;
    std::string body;
  };
  for (const auto& c :
       std::vector<Case>{{"/m/1/0/0.webp", "HTTP/1.1 200 OK", WebP("base0")},
                         {"/m/1/0/1.webp", "HTTP/1.1 200 OK", WebP("newer1")},
                         {"/m/9/9/9.webp", "HTTP/1.1 404 Not Found", "404 page not found\n"}}) {
    httptest::RawConnection connection(port);
    connection.Send(httptest::Get(c.target));
    auto response = connection.Read();
    ASSERT_TRUE(response.has_value()) << c.target;
    EXPECT_EQ(response->status_line, c.status_line) << c.target;
    EXPECT_EQ(response->body, c.body) << c.target;
  }

  const int status = serve.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Nothing is written per request; --traffic adds the figures per map on
  // stop, with the bytes that went out (the 404's body too).
  EXPECT_EQ(serve.RestOfOutput(),
            fmt::format("traffic m requests=3 200=2 304=0 404=1 other=0 bytes={}\n",
                        WebP("base0").size() + WebP("newer1").size() +
                            std::string_view("404 page not found\n").size()));
  EXPECT_EQ(serve.Errors(), "");
}

// Replicas behind one tunnel must agree on every tag, or a cache would
// fetch the whole tile again whenever its revalidation reaches the other.
TEST_F(ServeTest, TwoProcessesOverOneStoreGiveEqualTags) {
  const fs::path base =
      Pack("base", {{"m/1/0/0.webp", WebP("base0")}, {"m/1/0/1.webp", WebP("base1")}});
  const std::vector<std::string> args = {"--settings", (dir_ / "deploy.yaml").string(),
                                         "serve",      base.string(),
                                         "--listen",   "127.0.0.1:0"};
  ServeProcess first(args);
  ServeProcess second(args);
  ASSERT_NE(first.port(), 0) << first.listening_line();
  ASSERT_NE(second.port(), 0) << second.listening_line();
  for (const char* target : {"/m/1/0/0.webp", "/m/1/0/1.webp"}) {
    SCOPED_TRACE(target);
    httptest::RawConnection to_first(first.port());
    to_first.Send(httptest::Get(target));
    const auto from_first = to_first.Read();
    ASSERT_TRUE(from_first);
    const std::string tag = from_first->fields.at("ETag");
    // The quotes are part of the tag, so it can go into If-None-Match unchanged.
    EXPECT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));

    // The other process, asked first with the tag: it has never served the
    // tile, so it computes the tag and must come to the same one.
    httptest::RawConnection to_second(second.port());
    to_second.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + tag +
                   "\r\n\r\n");
    const auto from_second = to_second.Read();
    ASSERT_TRUE(from_second);
    EXPECT_EQ(from_second->status_line, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(from_second->fields.at("ETag"), tag);
  }
}

// The tile address a TileJSON of `port` lists once the process has its
// map's version (it computes versions on a thread of its own after it
// starts listening), or the last one seen after 30 s.
std::string TileAddressWithVersion(std::uint16_t port, std::string_view map) {
  std::string tiles;
  orlenta::testing::Eventually([&] {
    httptest::RawConnection connection(port);
    connection.Send(httptest::Get("/" + std::string(map) + ".json"));
    const auto r = connection.Read();
    if (!r) {
      tiles.clear();
      return true;  // no answer at all: nothing to wait for
    }
    tiles = boost::json::parse(r->body).at("tiles").at(0).as_string().c_str();
    return tiles.find("?v=") != std::string::npos;
  });
  return tiles;
}

// Replicas over copies of one store list the same versioned addresses, so a
// cache in front of them keeps one copy; an import that changes one map
// moves that map's version alone.
TEST_F(ServeTest, ReplicasAgreeOnEachMapsVersionAndAnImportMovesOnlyItsMap) {
  const fs::path base = Pack("base", {{"m/1/0/0.webp", WebP("base0")},
                                      {"m/1/0/1.webp", WebP("base1")},
                                      {"n/2/1/1.webp", WebP("other map")}});
  const fs::path copy = dir_ / "copy.dat";
  fs::copy_file(base, copy);
  // The change: an import into the overlay, as an operator makes one.
  WriteFile(dir_ / "package" / "m/1/0/1.webp", WebP("newer1"));
  const fs::path overlay = dir_ / "overlay.dat";
  ASSERT_EQ(Run({"import", overlay.string(), (dir_ / "package").string()}), 0) << err_.str();
  const auto serve = [&](const fs::path& store, std::vector<std::string> more) {
    std::vector<std::string> args = {"--settings",   (dir_ / "deploy.yaml").string(),
                                     "serve",        store.string(),
                                     "--listen",     "127.0.0.1:0",
                                     "--public-url", "https://tiles.test/edge/"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<ServeProcess>(args);
  };
  const auto first = serve(base, {});
  const auto second = serve(copy, {});
  const auto changed = serve(copy, {"--overlay", overlay.string()});
  for (const auto* process : {first.get(), second.get(), changed.get()}) {
    ASSERT_NE(process->port(), 0) << process->listening_line();
  }
  const std::string m = TileAddressWithVersion(first->port(), "m");
  const std::string n = TileAddressWithVersion(first->port(), "n");
  EXPECT_THAT(m, ::testing::MatchesRegex(
                     R"(https://tiles\.test/edge/m/\{z\}/\{x\}/\{y\}\.webp\?v=[0-9a-f]{12})"));
  EXPECT_THAT(n, ::testing::StartsWith("https://tiles.test/edge/n/{z}/{x}/{y}.webp?v="));
  EXPECT_EQ(TileAddressWithVersion(second->port(), "m"), m);
  EXPECT_EQ(TileAddressWithVersion(second->port(), "n"), n);
  const std::string m_changed = TileAddressWithVersion(changed->port(), "m");
  EXPECT_THAT(m_changed, ::testing::HasSubstr("?v="));
  EXPECT_NE(m_changed, m);
  EXPECT_EQ(TileAddressWithVersion(changed->port(), "n"), n);

  // Each replica keeps the other's versioned address for good.
  const std::string target = "/m/1/0/0.webp" + m.substr(m.find('?'));
  for (const auto* process : {first.get(), second.get()}) {
    httptest::RawConnection connection(process->port());
    connection.Send(httptest::Get(target));
    const auto r = connection.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fields.at("Cache-Control"), "public, max-age=31536000, immutable");
  }
  httptest::RawConnection connection(changed->port());
  connection.Send(httptest::Get(target));
  const auto r = connection.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields.at("Cache-Control"), "no-cache");
}

// GETs `target` on fresh and kept connections until stopped; every answer
// must be a 200 with one of `bodies`.
class SteadyClient {
 public:
  SteadyClient(std::uint16_t port, std::string target, std::set<std::string> bodies)
      : thread_([=, this] {
          std::optional<httptest::RawConnection> kept;
          for (int i = 0; !stop_.load(); ++i) {
            try {
              if (i % 8 == 0) kept.emplace(port);  // a new connection now and then
              kept->Send(httptest::Get(target));
              const auto response = kept->Read();
              if (!response || response->status_line != "HTTP/1.1 200 OK" ||
                  !bodies.contains(response->body)) {
                fail(response ? response->status_line + " " + response->body : "no answer");
                kept.reset();
                i = -1;
              }
            } catch (const std::exception& e) {
              fail(e.what());
              i = -1;
            }
            answers_.fetch_add(1);
          }
        }) {}
  // Stops and returns the failures seen.
  std::vector<std::string> Stop() {
    stop_.store(true);
    thread_.join();
    return failures_;
  }
  int answers() const { return answers_.load(); }

 private:
  void fail(std::string what) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(what));
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::mutex mu_;  // guards failures_
  std::vector<std::string> failures_;
  std::thread thread_;
};

// Whether `line` is `pattern` (ECMAScript) followed by one line feed.
bool IsLine(const std::string& line, const std::string& pattern) {
  return line.ends_with('\n') &&
         std::regex_match(line.substr(0, line.size() - 1), std::regex(pattern));
}

std::string Fetch(std::uint16_t port, std::string_view target) {
  httptest::RawConnection connection(port);
  connection.Send(httptest::Get(target));
  const auto response = connection.Read();
  return response ? response->body : "no answer";
}

// A service is updated without a restart: a store replaced by rename, or any
// store after SIGHUP, is opened afresh beside the one in use and swapped in,
// while the requests in flight keep getting their tiles; a replacement that
// cannot be served keeps the store in use and says why, with the time.
TEST_F(ServeTest, ReloadsAStoreReplacedByRenameAndOnSighupWithoutFailingARequest) {
  const fs::path base = Pack("base", {{"m/1/0/0.webp", WebP("gen0")}});
  const fs::path overlay = Pack("overlay", {{"m/2/0/0.webp", WebP("ov0")}});
  ServeProcess serve({"--settings", (dir_ / "deploy.yaml").string(), "serve", base.string(),
                      "--overlay", overlay.string(), "--listen", "127.0.0.1:0"});
  ASSERT_NE(serve.port(), 0) << serve.listening_line();
  SteadyClient client(serve.port(), "/m/1/0/0.webp", {WebP("gen0"), WebP("gen1")});

  const fs::path next = Pack("next", {{"m/1/0/0.webp", WebP("gen1")}});
  fs::rename(next, base);
  EXPECT_EQ(serve.NextLine(), "reloaded " + base.string() + ": 1 tiles\n");
  EXPECT_EQ(Fetch(serve.port(), "/m/1/0/0.webp"), WebP("gen1"));

  serve.Signal(SIGHUP);
  EXPECT_EQ(serve.NextLine(), "reloaded " + base.string() + ": 1 tiles\n");
  EXPECT_EQ(serve.NextLine(), "reloaded " + overlay.string() + ": 1 tiles\n");

  const fs::path next_overlay =
      Pack("next-overlay", {{"m/2/0/0.webp", WebP("ov1")}, {"m/2/0/1.webp", WebP("ov1")}});
  fs::rename(next_overlay, overlay);
  EXPECT_EQ(serve.NextLine(), "reloaded " + overlay.string() + ": 2 tiles\n");
  EXPECT_EQ(Fetch(serve.port(), "/m/2/0/0.webp"), WebP("ov1"));

  // Replacements that cannot be served: a damaged file, one made with
  // another key, and a store gone from its place (SIGHUP).
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";
  const std::string kept =
      " orlenta-store: 重新加载 " + base.string() + " 失败，继续使用已加载的版本：";
  WriteFile(dir_ / "damaged.dat", "not a store");
  fs::rename(dir_ / "damaged.dat", base);
  EXPECT_PRED2(IsLine, serve.NextErrorLine(), time + kept + ".*太小.*");
  ASSERT_EQ(Run({"--settings", (dir_ / "other.yaml").string(), "pack", (dir_ / "next-src").string(),
                 "-o", (dir_ / "foreign.dat").string()}),
            0);
  fs::rename(dir_ / "foreign.dat", base);
  EXPECT_PRED2(IsLine, serve.NextErrorLine(), time + kept + "数据密钥与地图数据文件不匹配：.*");
  fs::remove(base);
  serve.Signal(SIGHUP);
  EXPECT_PRED2(IsLine, serve.NextErrorLine(), time + kept + "no such store: .*");
  EXPECT_EQ(serve.NextLine(), "reloaded " + overlay.string() + ": 2 tiles\n");
  EXPECT_EQ(Fetch(serve.port(), "/m/1/0/0.webp"), WebP("gen1"));

  const int answers_before_stop = client.answers();
  EXPECT_THAT(client.Stop(), ::testing::IsEmpty());
  EXPECT_GT(answers_before_stop, 0);
  const int status = serve.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What an operator of a tile server expects: a health answer to poll and,
// asked for, one access log line per answer in the combined format.
TEST_F(ServeTest, AnswersHealthAndWritesTheAccessLogWhenAsked) {
  const fs::path base = Pack("base", {{"m/1/0/0.webp", WebP("base0")}});
  ServeProcess serve({"--settings", (dir_ / "deploy.yaml").string(), "serve", base.string(),
                      "--listen", "127.0.0.1:0", "--access-log"});
  ASSERT_NE(serve.port(), 0) << serve.listening_line();
  const std::string time = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
  struct Case {
    std::string request;
    std::string status_line, body;
    std::string logged;  // after "127.0.0.1 - - <time> "
  };
  const Case cases[] = {
      {"GET /m/1/0/0.webp HTTP/1.1\r\nHost: t\r\nReferer: https://map.example/\r\n"
       "User-Agent: probe \"1\"\r\n\r\n",
       "HTTP/1.1 200 OK", WebP("base0"),
       R"("GET /m/1/0/0.webp HTTP/1.1" 200 17 "https://map.example/" "probe \"1\"")"},
      {httptest::Get("/m/9/9/9.webp"), "HTTP/1.1 404 Not Found", "404 page not found\n",
       R"("GET /m/9/9/9.webp HTTP/1.1" 404 19 "-" "-")"},
      {httptest::Get("/health"), "HTTP/1.1 200 OK", "ok\n",
       R"("GET /health HTTP/1.1" 200 3 "-" "-")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    httptest::RawConnection connection(serve.port());
    connection.Send(c.request);
    const auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, c.status_line);
    EXPECT_EQ(response->body, c.body);
    const std::string line = serve.NextLine();
    EXPECT_PRED2(IsLine, line, "127\\.0\\.0\\.1 - - " + time + " .*");
    EXPECT_TRUE(line.ends_with(" " + c.logged + "\n")) << line;
  }
  const int status = serve.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(serve.RestOfOutput(), "");
  EXPECT_EQ(serve.Errors(), "");
}

TEST_F(ServeTest, WrongArgumentsAndMissingStoresAreRefused) {
  const fs::path base = Pack("base", {{"m/1/0/0.webp", WebP("base0")}});
  const std::string other = (dir_ / "other.yaml").string();
  ASSERT_EQ(Run({"--settings", other, "pack", (dir_ / "base-src").string(), "-o",
                 (dir_ / "foreign.dat").string()}),
            0);
  const std::string foreign = (dir_ / "foreign.dat").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"serve"}, 2, "usage: orlenta-store serve"},
           {{"serve", base.string(), "--listen"}, 2, "usage: orlenta-store serve"},
           {{"serve", base.string(), "extra"}, 2, "usage: orlenta-store serve"},
           {{"serve", (dir_ / "none.dat").string()}, 1, "no such store"},
           {{"serve", base.string(), "--overlay", (dir_ / "none.dat").string()},
            1,
            "no such store"},
           {{"serve", base.string(), "--listen", "256.0.0.1:0"}, 1, "失败"},
           {{"serve", base.string(), "--public-url"}, 2, "usage: orlenta-store serve"},
           {{"serve", base.string(), "--public-url", "https://tiles.test/a?b"}, 1, "公开地址"},
           {{"serve", base.string(), "--public-url=tiles.test"}, 1, "公开地址"},
           // A key of the right length that is not the stores' own.
           {{"--settings", other, "serve", base.string()},
            1,
            "数据密钥与地图数据文件不匹配：" + base.string()},
           {{"serve", base.string(), "--overlay", foreign},
            1,
            "数据密钥与地图数据文件不匹配：" + foreign},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_THAT(err_.str(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace orlenta::tools
