// What one client may take of the local tile server: time limits on heads,
// idle connections and stalled replies; a bounded head; strict framing; a
// cap on connections; and a server started under a low open-file limit.
// Each limit is shown against the real server over sockets, with the times
// shortened.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/open_file_limit.h"
#include "support/eventually.h"
#include "support/posix_child.h"
#include "support/posix_socket.h"
#include "support/expect_ok.h"
#include "tiles/store.h"
#include "support/tile_fixtures.h"
#include "http/local_server.h"
#include "http/request_parser.h"

namespace orlenta::reliability {
namespace {

using namespace std::chrono_literals;
using orlenta::testing::Eventually;
using orlenta::testing::RawSocket;
using orlenta::testing::ReadLineFrom;
using orlenta::testing::Spawn;

// Larger than what the loopback socket buffers of both ends hold, so a
// client that stops reading stalls the reply.
constexpr std::size_t kHugeBody = 32 << 20;

std::optional<base::HttpReply> Tiles(const base::ServedRequest& request, base::ByteBuffer& body,
                                     std::string&) {
  const std::string_view path = request.Path;
  if (path == "/tile") {
    body.Assign("RIFF....WEBPtile");
    return base::HttpReply{200, "image/webp"};
  }
  if (path == "/huge") {
    std::ranges::fill(body.Resize(kHugeBody), 'h');
    return base::HttpReply{200, "application/octet-stream"};
  }
  return std::nullopt;
}

std::unique_ptr<http::LocalServer> StartServer(http::ConnectionLimits limits,
                                               base::AnswerObserver on_answered = {}) {
  auto server = http::LocalServer::Listen(
      "127.0.0.1:0", Tiles,
      {.Threads = 2, .OnError = {}, .OnAnswered = std::move(on_answered), .Limits = limits});
  EXPECT_OK(server);
  return server ? std::move(*server) : nullptr;
}

std::string Request(std::string_view target, std::string_view fields = "Host: a\r\n") {
  return fmt::format("GET {} HTTP/1.1\r\n{}\r\n", target, fields);
}

TEST(TimeLimits, HeadsMustArriveAndIdleConnectionsEnd) {
  auto server = StartServer({.HeadTimeout = 500ms, .IdleTimeout = 3s, .StallTimeout = 60s});
  ASSERT_TRUE(server);
  const std::uint16_t port = server->Port();

  // Each client is dropped by the server without an answer.
  struct Case {
    std::string name;
    std::function<void(RawSocket&)> behave;
  };
  const Case dropped[] = {
      {"silent from the start", [](RawSocket&) {}},
      {"a head that never ends", [](RawSocket& s) { s.Send("GET /tile HTTP/1.1\r\nHost: a\r\n"); }},
      {"a head that trickles in, a byte at a time, for longer than the limit",
       [](RawSocket& s) {
         for (char c : std::string("GET /tile HTTP/1.1\r\nX-Slow: ") + std::string(40, 'x')) {
           if (!s.Send(std::string_view(&c, 1))) return;
           std::this_thread::sleep_for(50ms);
         }
       }},
      {"the next head begun after a reply and never finished",
       [](RawSocket& s) {
         s.Send(Request("/tile"));
         s.ReadResponse();
         s.Send("GET /tile HTTP/1.1\r\n");
       }},
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.name);
    RawSocket s(port, /*timeout_seconds=*/10);
    ASSERT_TRUE(s.connected());
    c.behave(s);
    std::string rest;
    EXPECT_TRUE(s.ReadToEnd(&rest)) << "the connection was not dropped";
    EXPECT_EQ(rest, "");
  }

  // Between requests the idle limit applies, not the head limit: a client
  // that pauses for two head limits is still served; one that stays silent
  // past the idle limit is dropped. That the head limit has passed is seen,
  // not guessed: a connection begun after the reply, its head unfinished,
  // is dropped by it, and then a second one.
  RawSocket pausing(port, 10);
  ASSERT_TRUE(pausing.Send(Request("/tile")));
  ASSERT_TRUE(pausing.ReadResponse());
  for (int limit = 0; limit < 2; ++limit) {
    RawSocket unfinished(port, 10);
    ASSERT_TRUE(unfinished.Send("GET /tile HTTP/1.1\r\n"));
    ASSERT_TRUE(unfinished.ReadToEnd()) << "a head that never ended was not dropped";
  }
  ASSERT_TRUE(pausing.Send(Request("/tile")));
  auto reply = pausing.ReadResponse();
  ASSERT_TRUE(reply) << "an idle connection was closed by the head limit";
  EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(pausing.ReadToEnd()) << "an idle connection outlived the idle limit";
}

TEST(TimeLimits, AStalledReplyEndsButASlowOneFinishes) {
  std::promise<std::uint64_t> stalled_sent;  // body bytes of the first answer to end
  std::atomic<bool> first_ended{false};
  auto server = StartServer({.HeadTimeout = 30s, .IdleTimeout = 120s, .StallTimeout = 400ms},
                            [&](const base::AnsweredRequest& answer) {
                              if (!first_ended.exchange(true))
                                stalled_sent.set_value(answer.BodyBytes);
                            });
  ASSERT_TRUE(server);

  // Takes nothing after the first bytes: the server gives up on it, and
  // says so by ending the answer while the client still reads nothing.
  RawSocket stalled(server->Port(), 10);
  ASSERT_TRUE(stalled.Send(Request("/huge")));
  char first;
  ASSERT_EQ(::recv(stalled.fd(), &first, 1, 0), 1);
  auto ended = stalled_sent.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the stalled reply never ended";
  EXPECT_LT(ended.get(), kHugeBody);
  std::string received;
  EXPECT_TRUE(stalled.ReadToEnd(&received));
  EXPECT_LT(received.size(), kHugeBody);

  // Takes a little at a time, each piece well within the stall limit, for
  // far longer than it in all: it gets the whole reply.
  RawSocket slow(server->Port(), 10);
  ASSERT_TRUE(slow.Send(Request("/huge")));
  auto head = slow.ReadResponse(/*head_only=*/true);
  ASSERT_TRUE(head);
  std::size_t received_body = slow.TakeBuffered().size();
  std::vector<char> piece(2 << 20);
  while (received_body < kHugeBody) {
    const std::size_t want = std::min(piece.size(), kHugeBody - received_body);
    const ssize_t n = ::recv(slow.fd(), piece.data(), want, MSG_WAITALL);
    if (n <= 0) break;
    received_body += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(received_body, kHugeBody) << "the slow client was cut off";
}

// No answer waits for a request's body; the body is then read and dropped
// only within the head's deadline and up to a bound, or the connection
// closes once the answer is out.
TEST(RequestBodies, AnswersNeverWaitAndBodiesAreBoundedInTimeAndSize) {
  auto server = StartServer({.HeadTimeout = 1s, .IdleTimeout = 120s, .StallTimeout = 60s});
  ASSERT_TRUE(server);
  const std::string big(300 * 1024, 'b');
  std::string big_chunked;
  for (int i = 0; i < 300; ++i) big_chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  struct Case {
    std::string name;
    std::string request;  // sent at once
    bool trickle;         // then one body byte each 100 ms until the connection ends
    bool stays_open;      // a next request on the connection is answered
  };
  const Case cases[] = {
      {"a body trickled a byte at a time",
       "POST /tile HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nb", true, false},
      {"a body cut off", "POST /tile HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nbbbb", false,
       false},
      {"a whole small body", "POST /tile HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbbbb",
       false, true},
      {"a declared length over the bound",
       "POST /tile HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       false, false},
      {"a chunked body over the bound",
       "POST /tile HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunked +
           "0\r\n\r\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer comes long before the head's deadline would let a body
    // finish: the client's own time limit is shorter than the body's.
    RawSocket s(server->Port(), /*timeout_seconds=*/5);
    std::jthread sender([&s, &c](std::stop_token stop) {
      s.Send(c.request);
      while (c.trickle && !stop.stop_requested() && s.Send("b")) std::this_thread::sleep_for(100ms);
    });
    auto reply = s.ReadResponse();
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200 OK")) << reply->first;
    if (c.stays_open) {
      ASSERT_TRUE(s.Send(Request("/tile")));
      EXPECT_TRUE(s.ReadResponse()) << "the connection did not stay open";
      continue;
    }
    std::string rest;
    EXPECT_TRUE(s.ReadToEnd(&rest)) << "the connection outlived the head's deadline";
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << "the body was answered as a request";
    sender.request_stop();
  }
}

TEST(TimeLimits, AReplyTakenAByteAtATimeIsCutOff) {
  auto server = StartServer({.HeadTimeout = 30s, .IdleTimeout = 120s, .StallTimeout = 1s});
  ASSERT_TRUE(server);
  RawSocket s(server->Port(), 10);
  ASSERT_TRUE(s.Send(Request("/huge")));
  // One byte each 50 ms, far below the least rate, for three stall
  // periods; then whatever has arrived is read at once, and it ends short.
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::string received;
  while (std::chrono::steady_clock::now() < until) {
    char byte;
    if (::recv(s.fd(), &byte, 1, 0) != 1) break;
    received.push_back(byte);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(s.ReadToEnd(&received)) << "the trickling reader was not cut off";
  EXPECT_LT(received.size(), kHugeBody);
}

// Replies that clients leave untaken may hold only so much memory in all:
// beyond it the next reply waits for room instead of growing the process.
TEST(ReplyBudget, NewRepliesWaitWhileUntakenRepliesHoldTheBudget) {
  auto server = StartServer(
      {.HeadTimeout = 30s, .IdleTimeout = 120s, .StallTimeout = 60s, .ReplyMemory = 1 << 20});
  ASSERT_TRUE(server);
  RawSocket holder(server->Port(), 10);
  ASSERT_TRUE(holder.Send(Request("/huge")));  // far more than the socket takes
  char first;
  ASSERT_EQ(::recv(holder.fd(), &first, 1, MSG_PEEK), 1);

  RawSocket waiting(server->Port(), 10);
  ASSERT_TRUE(waiting.Send(Request("/tile")));
  ASSERT_TRUE(Eventually([&] { return server->RepliesWaitingForRoom() == 1; }))
      << "the reply did not wait for room";
  pollfd answer{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 0), 0) << "a reply grew past the budget";

  holder.Close();
  auto reply = waiting.ReadResponse();
  ASSERT_TRUE(reply) << "the waiting reply never went out";
  EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200"));
}

TEST(RequestFraming, OversizedAndAmbiguousRequestsAreRefusedAndTheConnectionCloses) {
  auto server = StartServer({});
  ASSERT_TRUE(server);

  // A head of exactly `size` bytes, padded with one field.
  auto head_of = [](std::size_t size) {
    std::string head = "GET /tile HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    head += std::string(size - head.size() - 4, 'p');
    head += "\r\n\r\n";
    return head;
  };
  auto post = [](std::string_view fields, std::string_view body) {
    return fmt::format("POST /tile HTTP/1.1\r\n{}\r\n{}", fields, body);
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;  // empty: served, and the connection stays open
  };
  const std::string smuggled = Request("/tile");
  const Case cases[] = {
      {"a head at the limit", head_of(http::kRequestHeadLimit), ""},
      {"a head one byte over", head_of(http::kRequestHeadLimit + 1),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a chunked body",
       post("Host: a\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), ""},
      {"HTTP/1.0 without Host", "GET /tile HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ""},
      {"a coding other than chunked", post("Host: a\r\nTransfer-Encoding: gzip\r\n", smuggled),
       "HTTP/1.1 501 Not Implemented"},
      {"chunked after another coding",
       post("Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
       "HTTP/1.1 501 Not Implemented"},
      {"chunked twice",
       post("Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       "HTTP/1.1 501 Not Implemented"},
      {"chunked with a length",
       post("Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"a length with chunked",
       post("Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"another coding with a length",
       post("Host: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n", smuggled),
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 without Host", Request("/tile", ""), "HTTP/1.1 400 Bad Request"},
      {"two Hosts", Request("/tile", "Host: a\r\nHost: b\r\n"), "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(server->Port(), 10);
    s.Send(c.request);  // the server may close before it has read everything
    if (c.status_line.empty()) {
      auto reply = s.ReadResponse();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200 OK")) << reply->first;
      ASSERT_TRUE(s.Send(Request("/tile")));
      EXPECT_TRUE(s.ReadResponse()) << "the connection did not stay open";
      continue;
    }
    // One answer and the end: nothing the body held is answered as a
    // request of its own.
    std::string answer;
    EXPECT_TRUE(s.ReadToEnd(&answer));
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer.substr(0, 80);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

TEST(ConnectionCap, AcceptingPausesAtTheCapAndResumesAsConnectionsEnd) {
  auto server = StartServer({.MaxConnections = 3});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawSocket>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<RawSocket>(server->Port(), 10));
    ASSERT_TRUE(open.back()->Send(Request("/tile")));
    ASSERT_TRUE(open.back()->ReadResponse());
  }

  // Paused once the third was accepted: the fourth waits in the listen
  // queue, unaccepted, until one of them ends.
  ASSERT_TRUE(Eventually([&] { return server->AcceptingPaused(); }))
      << "accepting went on at the cap";
  RawSocket waiting(server->Port(), 10);
  ASSERT_TRUE(waiting.Send(Request("/tile")));
  pollfd answer{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 0), 0) << "a connection beyond the cap was served";

  open.front()->Close();
  auto reply = waiting.ReadResponse();
  ASSERT_TRUE(reply) << "accepting did not resume";
  EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200"));
}

// Accepting fails while the process has no descriptor left, and must
// resume once descriptors are free again. The server runs in a child of its
// own, whose descriptors can run out without taking the test's with them.
TEST(AcceptFailures, RunningOutOfDescriptorsNeverEndsAccepting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (a pipe to probe
  // memory, for one) and misreport when none is left; the plain build checks it.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizer runtimes cannot run under";
#endif
  int report[2], command[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(command), 0);
  const pid_t child = Spawn([&] {
    auto say = [&](const std::string& line) {
      (void)!::write(report[1], line.data(), line.size());
    };
    auto server =
        http::LocalServer::Listen("127.0.0.1:0", Tiles,
                                  {.Threads = 1,
                                   .OnError = [&](const base::Error& e) { say(e.text() + "\n"); },
                                   .Limits = {}});
    if (!server) return say("no server\n");
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    say(fmt::format("{}\n", (*server)->Port()));
    char go;
    (void)!::read(command[0], &go, 1);
    for (int fd : taken) ::close(fd);
    (void)!::read(command[0], &go, 1);  // until the test ends it
  });
  ::close(report[1]);
  ::close(command[0]);
  auto end_child = [&] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(report[0]);
    ::close(command[1]);
  };
  const std::string port_line = ReadLineFrom(report[0], 30s).value_or("none");
  const std::uint16_t port = static_cast<std::uint16_t>(std::atoi(port_line.c_str()));
  if (port == 0) end_child();
  ASSERT_NE(port, 0) << port_line;

  RawSocket first(port, /*timeout_seconds=*/10);
  ASSERT_TRUE(first.Send(Request("/tile")));
  const auto failure = ReadLineFrom(report[0], 10s);
  EXPECT_EQ(failure.value_or("no accept failure"), "accept: Too many open files");

  ASSERT_EQ(::write(command[1], "g", 1), 1);  // descriptors free again
  auto reply = first.ReadResponse();
  EXPECT_TRUE(reply && reply->first.starts_with("HTTP/1.1 200"))
      << "the waiting client was never served";
  RawSocket next(port, 10);
  ASSERT_TRUE(next.Send(Request("/tile")));
  reply = next.ReadResponse();
  EXPECT_TRUE(reply && reply->first.starts_with("HTTP/1.1 200")) << "a new client was not served";
  end_child();
}

// The store tool's server, started the way a launcher with a low soft
// open-file limit would start it.
class ServeUnderLowFileLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(base::RaiseOpenFileLimit());  // this process holds the clients
    const tiles::StoreKey key = tiles::fixtures::TestKey();
    auto store = tiles::Store::OpenStore(dir_ / "maps.dat", key);
    ASSERT_OK(store);
    ASSERT_OK((*store)->Append(
        {{"m/0/0/0.webp", tiles::fixtures::FakeWebP("tile")},
         {"m/0/0/1.webp", tiles::fixtures::FakeWebP(std::string(tiles::kMaxTileSize - 12, 'L'))}}));
    std::string iv;
    for (std::uint8_t b : key.IV) iv += fmt::format("{:02x}", b);
    tiles::fixtures::WriteFile(dir_ / "deploy.yaml",
                               fmt::format("data_key: \"{}\"\ndata_iv: \"{}\"\n", key.Key, iv));

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::vector<std::string> args = {ORLENTA_STORE_BINARY,
                                     "--settings",
                                     (dir_ / "deploy.yaml").string(),
                                     "serve",
                                     (dir_ / "maps.dat").string(),
                                     "--listen",
                                     "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    child_ = Spawn([&] {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = 256;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
    });
    ::close(out[1]);
    const std::string line = ReadLineFrom(out[0], 30s).value_or("");
    ::close(out[0]);
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }

  void TearDown() override {
    if (child_ <= 0) return;
    ::kill(child_, SIGTERM);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }

  orlenta::testing::ScratchDir dir_;
  pid_t child_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ServeUnderLowFileLimit, ANormalClientIsServedBesideEightHundredStalledConnections) {
  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (int i = 0; i < 800; ++i) {
    stalled.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(stalled.back()->connected()) << i;
    ASSERT_TRUE(stalled.back()->Send("GET /m/0/0/0.webp HTTP/1.1\r\nHost: a\r\n"));
  }
  RawSocket normal(port_, /*timeout_seconds=*/1);
  ASSERT_TRUE(normal.Send(Request("/m/0/0/0.webp")));
  auto reply = normal.ReadResponse();
  ASSERT_TRUE(reply) << "no answer within a second";
  EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200"));
  const tiles::Bytes tile = tiles::fixtures::FakeWebP("tile");
  EXPECT_EQ(reply->second, std::string(tile.begin(), tile.end()));
}

// The resident memory of process `pid`, in bytes.
std::int64_t ResidentBytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Clients that ask for the largest tile and read nothing cost the server a
// connection each, not the tile: the body is deciphered as the socket
// drains, and theirs never does.
TEST_F(ServeUnderLowFileLimit, StalledReadersOfALargeTileHoldLittleMemory) {
  constexpr int kStalled = 500;
  const std::string ask = Request("/m/0/0/1.webp");
  {
    RawSocket warm(port_, 10);  // the tile's tag is known from now on
    ASSERT_TRUE(warm.Send(ask));
    ASSERT_TRUE(warm.ReadResponse());
  }
  const std::int64_t idle = ResidentBytes(child_);
  ASSERT_GT(idle, 0);
  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawSocket>(port_, 10));
    ASSERT_TRUE(stalled.back()->connected()) << i;
    ASSERT_TRUE(stalled.back()->Send(ask));
  }
  // Every reply has begun (its head has arrived), so the server has done
  // all it will do for each until the client reads.
  for (auto& s : stalled) {
    char first;
    ASSERT_EQ(::recv(s->fd(), &first, 1, MSG_PEEK), 1);
  }
  const std::int64_t loaded = ResidentBytes(child_);
  EXPECT_LT(loaded - idle, 64 << 20)
      << "idle " << idle << " B, with stalled readers " << loaded << " B";
  // And they are still served whole when they read.
  auto reply = stalled.front()->ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->second.size(), tiles::kMaxTileSize);
}

// Whether the server has ended the connection: what it sent is read and
// dropped, without waiting.
bool EndedByServer(RawSocket& s) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Waits until the server sends on or ends one of `sockets` (null ones left
// out), or `most` has passed.
void WaitForTheServer(const std::vector<std::unique_ptr<RawSocket>>& sockets,
                      std::chrono::milliseconds most) {
  std::vector<pollfd> fds;
  for (const auto& s : sockets) {
    if (s) fds.push_back({.fd = s->fd(), .events = POLLIN | POLLRDHUP, .revents = 0});
  }
  ::poll(fds.data(), fds.size(), static_cast<int>(most.count()));
}

TEST_F(ServeUnderLowFileLimit, TrickledBodiesAreAnsweredAtOnceAndEndByTheHeadDeadline) {
  using Clock = std::chrono::steady_clock;
  constexpr int kTrickling = 2000;
  const auto started = Clock::now();
  std::vector<std::unique_ptr<RawSocket>> trickling;
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<RawSocket>(port_, 10));
    ASSERT_TRUE(trickling.back()->connected()) << i;
    ASSERT_TRUE(trickling.back()->Send(
        "POST /m/0/0/0.webp HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nb"));
  }
  for (auto& s : trickling) {
    auto reply = s->ReadResponse();
    ASSERT_TRUE(reply) << "a request with a trickling body was not answered";
    EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200"));
  }
  // A byte a second on each, while a normal client comes by, until the
  // server has ended them all; an end is seen as it comes.
  std::size_t open = trickling.size();
  while (open > 0 && Clock::now() - started < 40s) {
    for (auto& s : trickling) {
      if (!s) continue;
      if (EndedByServer(*s)) {
        s.reset();
        --open;
        continue;
      }
      s->Send("b");
    }
    RawSocket normal(port_, /*timeout_seconds=*/1);
    ASSERT_TRUE(normal.Send(Request("/m/0/0/0.webp")));
    auto reply = normal.ReadResponse();
    ASSERT_TRUE(reply) << "the normal client got no answer within a second";
    EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200"));
    WaitForTheServer(trickling, 1s);
  }
  EXPECT_EQ(open, 0u) << "connections outlived the head's deadline";
  // The head's deadline is 30 s from its first byte, and a closing
  // connection lingers half a second more.
  EXPECT_LT(Clock::now() - started, 33s);
}

}  // namespace
}  // namespace orlenta::reliability
