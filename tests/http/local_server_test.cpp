/*
 * These tests drive LocalServer from outside, over loopback sockets. A test listens on port 0,
 * reads the chosen port back from Port(), sends raw request text through RawConnection and checks
 * the parsed reply. Handlers and observers run on the server's side while the assertions run on
 * the test thread, so what they share is guarded by a mutex or passed through promises. Handler
 * errors are expected to be reported before the reply is sent, answers after it has ended, which
 * is why the tests on answers wait on a condition variable. Callback state is declared before the
 * server that refers to it, so it is destroyed later.
 */
#include "http/local_server.h"

#include <chrono>
#include <condition_variable>
#include <tuple>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expect_ok.h"
#include "support/http_test_client.h"

namespace orlenta::http {
namespace {

using httptest::RawConnection;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tile handler over a fixed table that records every path it is asked for.
class TableHandler {
 public:
  std::optional<base::HttpReply> operator()(const base::ServedRequest& request,
                                            base::ByteBuffer& body, std::string&) {
    const std::string_view method = request.Method;
    const std::string_view path = request.Path;
    {
      // The fixture runs the server with two threads, so calls can overlap. The lock covers the
      // record alone, not the building of the reply.
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(method) + " " + std::string(path));
    }
    if (path == "/m/3/4/5.webp") {
      // These are 16 bytes, the Content-Length that the tests expect for this tile.
      body.Assign("RIFF....WEBPtile");
      return base::HttpReply{200, "image/webp"};
    }
    if (path == "/地图/1/2/3.png") {
      body.Assign("png!");
      return base::HttpReply{200, "image/png"};
    }
    // An empty result leaves the reply to the server, which sends its standard 404.
    return std::nullopt;
  }
  // Returns a copy made under the lock, so a test can examine it while server threads go on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

// Gives a test a running server with two threads in front of a recording table. A fatal failure in
// SetUp keeps the test body from running, so the tests use server_ without checking it.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port. The lambda forwards to table_ itself rather than
    // to a copy, so the calls it records are the ones the tests read.
    auto server = LocalServer::Listen(
        "127.0.0.1:0",
        [this](auto& request, auto& body, auto& fields) { return table_(request, body, fields); },
        {.Threads = 2, .OnError = {}, .Limits = {}});
    ASSERT_OK(server);
    server_ = std::move(*server);
    ASSERT_NE(server_->Port(), 0);
  }

  // Must stay declared before server_: members are destroyed in reverse order, so the server goes
  // first, while the table that its handler refers to still exists.
  TableHandler table_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(LocalServerTest, FoundTileHasExactTypeAndLength) {
  RawConnection c(server_->Port());
  c.Send(httptest::Get("/m/3/4/5.webp?cache=1"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->fields["Content-Type"], "image/webp");
  EXPECT_EQ(r->fields["Content-Length"], "16");
  EXPECT_EQ(r->body, "RIFF....WEBPtile");
  // HTTP/1.1 keeps connections open by default, so the reply is expected to say nothing about it.
  EXPECT_EQ(r->fields.count("Connection"), 0u);
  // The query "?cache=1" is not part of the path that the handler gets.
  EXPECT_EQ(table_.calls(), std::vector<std::string>{"GET /m/3/4/5.webp"});
}

TEST_F(LocalServerTest, NotFoundReplyIsTheStandardOne) {
  RawConnection c(server_->Port());
  for (std::string target : {"/", "/m/9/9/9.webp"}) {
    c.Send(httptest::Get(target));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->fields["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r->fields["X-Content-Type-Options"], "nosniff");
    // "404 page not found" is 18 characters, and the line feed makes 19.
    EXPECT_EQ(r->fields["Content-Length"], "19");
  }
}

TEST_F(LocalServerTest, HeadSendsTheHeadersOnly) {
  RawConnection c(server_->Port());
  // The GET after each HEAD shows that no body bytes were left on the wire.
  c.Send(httptest::Get("/m/3/4/5.webp", "HEAD") + httptest::Get("/nothing", "HEAD") +
         httptest::Get("/m/3/4/5.webp"));
  // The reply announces 16 bytes that do not follow. Without head_only the reader would have to
  // take the start of the next reply for a body.
  auto found = c.Read(/*head_only=*/true);
  auto missing = c.Read(/*head_only=*/true);
  auto after = c.Read();
  ASSERT_TRUE(found && missing && after);
  EXPECT_EQ(found->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(found->fields["Content-Length"], "16");
  EXPECT_EQ(missing->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing->fields["Content-Length"], "19");
  EXPECT_EQ(after->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(after->body, "RIFF....WEBPtile");
  // The handler is told the real method; HEAD is not turned into GET on the way to it.
  EXPECT_THAT(table_.calls()[0], StartsWith("HEAD "));
}

TEST_F(LocalServerTest, NonCanonicalPathsAreRedirectedBeforeTheHandler) {
  struct Case {
    std::string target;
    std::string location;
  };
  // The cases cover "..", "." and doubled slashes. The last one also shows that the query and the
  // trailing slash survive: "/m/3/../?v=2" loses "3/.." and becomes "/m/?v=2".
  const Case cases[] = {
      {"/m/x/../3/4/5.webp", "/m/3/4/5.webp"},
      {"/m/./3/4/5.webp", "/m/3/4/5.webp"},
      {"//m//3/4/5.webp", "/m/3/4/5.webp"},
      {"/m/3/../?v=2", "/m/?v=2"},
  };
  RawConnection c(server_->Port());
  for (const Case& k : cases) {
    c.Send(httptest::Get(k.target));
    auto r = c.Read();
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status_line, "HTTP/1.1 307 Temporary Redirect") << k.target;
    EXPECT_EQ(r->fields["Location"], k.location) << k.target;
  }
  // Three of the targets lead to a tile that the table has, so an empty record shows that the
  // server answered by itself and did not clean the path and carry on.
  EXPECT_TRUE(table_.calls().empty());
}

TEST_F(LocalServerTest, HandlerReceivesPercentDecodedPath) {
  RawConnection c(server_->Port());
  // The escapes are the six UTF-8 bytes of "地图", three for each character, and they must match the
  // literal in TableHandler byte for byte.
  c.Send(httptest::Get("/%E5%9C%B0%E5%9B%BE/1/2/3.png"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "png!");
  EXPECT_EQ(table_.calls(), std::vector<std::string>{"GET /地图/1/2/3.png"});
}

TEST_F(LocalServerTest, KeepsTheConnectionForManyRequests) {
  RawConnection c(server_->Port());
  // Requests 0, 2 and 4 find a tile, 1 and 3 do not, so the loop also shows that a 404 leaves the
  // connection open.
  for (int i = 0; i < 5; ++i) {
    c.Send(httptest::Get(i % 2 == 0 ? "/m/3/4/5.webp" : "/none"));
    auto r = c.Read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status_line, i % 2 == 0 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
  }
  // Pipelined: both answers come back, in order.
  c.Send(httptest::Get("/none") + httptest::Get("/m/3/4/5.webp"));
  EXPECT_EQ(c.Read()->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(c.Read()->status_line, "HTTP/1.1 200 OK");
}

TEST_F(LocalServerTest, ConnectionCloseAndHttp10AreHonoured) {
  RawConnection closing(server_->Port());
  closing.Send("GET /m/3/4/5.webp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = closing.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields["Connection"], "close");
  EXPECT_TRUE(closing.ClosedByPeer());

  RawConnection old(server_->Port());
  // HTTP/1.0 closes after a reply unless the client asks otherwise, so here the server has to
  // confirm keep-alive in its answer.
  old.Send("GET /m/3/4/5.webp HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields["Connection"], "keep-alive");
  // Without the header this request falls back to the HTTP/1.0 default. That it is answered shows
  // the connection was kept; the close after it shows that keep-alive holds for one request at a
  // time.
  old.Send("GET /none HTTP/1.0\r\n\r\n");
  r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(LocalServerTest, MalformedRequestGets400AndCloseWithoutDisturbingOthers) {
  // This connection is opened before the bad requests and used again after them, to show that
  // their closing does not reach it.
  RawConnection healthy(server_->Port());
  healthy.Send(httptest::Get("/m/3/4/5.webp"));
  ASSERT_TRUE(healthy.Read());

  // Three ways to be malformed: no valid request line, an escape whose digits are not hexadecimal,
  // and a target that does not begin with a slash.
  for (std::string bad : {std::string("NOT HTTP AT ALL\r\n\r\n"),
                          std::string("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n"),
                          std::string("GET m/relative HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    RawConnection broken(server_->Port());
    broken.Send(bad);
    auto r = broken.Read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status_line, "HTTP/1.1 400 Bad Request") << bad;
    EXPECT_TRUE(broken.ClosedByPeer()) << bad;
  }

  healthy.Send(httptest::Get("/m/3/4/5.webp"));
  auto r = healthy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
}

// A handler that throws costs its own connection only: that request gets a
// 500 and the close, the failure is reported, and the server serves on.
TEST(LocalServerErrors, AHandlerThatThrowsIsAnswered500AndReported) {
  // Captured by reference in OnError, so the mutex and the list must outlive the server; being
  // declared first, they are destroyed after it.
  std::mutex mu;
  std::vector<std::string> errors;  // guarded by mu
  auto server = LocalServer::Listen("127.0.0.1:0",
                                    [](const base::ServedRequest& request, base::ByteBuffer& body,
                                       std::string&) -> std::optional<base::HttpReply> {
                                      if (request.Path == "/library")
                                        throw std::runtime_error("index gone");
                                      // An int is not a std::exception and has no what() text, so
                                      // the report must fall back to a fixed wording.
                                      if (request.Path == "/other") throw 7;
                                      body.Assign("fine");
                                      return base::HttpReply{200, "text/plain"};
                                    },
                                    {.Threads = 1,
                                     .OnError =
                                         [&](const base::Error& e) {
                                           std::lock_guard lock(mu);
                                           errors.push_back(e.text());
                                         },
                                     .OnAnswered = {},
                                     .RedirectFields = {},
                                     .Limits = {}});
  ASSERT_OK(server);
  struct Case {
    std::string path;
    std::string reported;
  };
  // The reported text is a fixed prefix, "error while handling the request", followed by what()
  // for the first case and by "unknown exception" for the second.
  const Case cases[] = {
      {"/library", "处理请求时出错：index gone"},
      {"/other", "处理请求时出错：未知异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A 500 closes its connection, so a new one is needed for the next case.
    RawConnection connection((*server)->Port());
    connection.Send(httptest::Get(c.path));
    auto r = connection.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r->body, "500 Internal Server Error");
    EXPECT_EQ(r->fields["Connection"], "close");
    EXPECT_TRUE(connection.ClosedByPeer());
    // Reported before the answer was sent.
    std::lock_guard lock(mu);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.reported);
  }
  RawConnection after((*server)->Port());
  after.Send(httptest::Get("/fine"));
  auto r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  std::lock_guard lock(mu);
  // One report for each throwing path; the "/fine" request must have added none.
  EXPECT_EQ(errors.size(), std::size(cases));
}

// What an access log needs of each answer, the server's own answers (404,
// redirects, refusals) included.
TEST(LocalServerAnswers, EachAnswerIsReportedWithWhatAnAccessLogNeeds) {
  TableHandler table;
  std::mutex mu;
  std::condition_variable told;
  std::vector<std::string> seen;  // guarded by mu
  auto server = LocalServer::Listen(
      "127.0.0.1:0",
      [&](auto& request, auto& body, auto& fields) { return table(request, body, fields); },
      {.Threads = 2, .OnError = {}, .OnAnswered = [&](const base::AnsweredRequest& a) {
         std::lock_guard lock(mu);
         // Formatting turns the fields into an owned string during the callback, so nothing in
         // `seen` depends on the request after it returns.
         seen.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", a.Peer, a.Method, a.Target,
                                    a.Version, a.Status, a.BodyBytes, a.Referer, a.UserAgent));
         told.notify_all();
       }});
  ASSERT_OK(server);
  struct Case {
    std::string request;
    std::string record;
  };
  // Version 11 stands for HTTP/1.1 and 10 for HTTP/1.0. The target is recorded as sent, with its
  // query and "..", and the first of two User-Agent fields counts. A HEAD answer records 0 body
  // bytes. The malformed request leaves method and target empty. Records that end after the status
  // leave the byte count open, since they are compared as prefixes.
  const Case cases[] = {
      {"GET /m/3/4/5.webp?x=1 HTTP/1.1\r\nHost: t\r\nReferer: https://a.example/\r\n"
       "User-Agent: probe/1\r\nUser-Agent: second\r\n\r\n",
       "127.0.0.1|GET|/m/3/4/5.webp?x=1|11|200|16|https://a.example/|probe/1"},
      {"HEAD /m/3/4/5.webp HTTP/1.1\r\nHost: t\r\n\r\n", "127.0.0.1|HEAD|/m/3/4/5.webp|11|200|0||"},
      {"GET /none HTTP/1.0\r\n\r\n", "127.0.0.1|GET|/none|10|404|19||"},
      {"GET /a/../m HTTP/1.1\r\nHost: t\r\n\r\n", "127.0.0.1|GET|/a/../m|11|307|"},
      {"NOT HTTP AT ALL\r\n\r\n", "127.0.0.1|||11|400|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection connection((*server)->Port());
    connection.Send(c.request);
    ASSERT_TRUE(connection.Read(c.request.starts_with("HEAD")));
    // Told once the answer has ended, which may be just after the client has it.
    const auto count = static_cast<std::size_t>(&c - cases) + 1;
    // `c` refers into the array, so its index plus one is the number of reports due by now: the
    // third case waits for three.
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        told.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= count; }));
    // The wait accepts more reports than expected; this check catches an answer that was reported
    // twice.
    ASSERT_EQ(seen.size(), count);
    EXPECT_THAT(seen.back(), StartsWith(c.record));
  }
  EXPECT_OK((*server)->Shutdown());
}

TEST(LocalServerListen, BusyPortAndLocalhost) {
  auto first = LocalServer::Listen("localhost:0", [](auto&, auto&, auto&) { return std::nullopt; });
  ASSERT_OK(first);
  std::uint16_t port = (*first)->Port();
  // "localhost" is the loopback address.
  RawConnection c(port);
  c.Send(httptest::Get("/x"));
  EXPECT_EQ(c.Read()->status_line, "HTTP/1.1 404 Not Found");

  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto second = LocalServer::Listen(addr, [](auto&, auto&, auto&) { return std::nullopt; });
  ASSERT_FALSE(second);
  // The message names the address as it was given and then says that listening on it failed; the
  // system's reason follows.
  EXPECT_THAT(second.error().text(), StartsWith("本地服务监听 " + addr + " 失败："));
  EXPECT_THAT(second.error().text(), HasSubstr("in use"));

  // An address without a port is an error, not a request for a free one.
  auto no_port = LocalServer::Listen("localhost", [](auto&, auto&, auto&) { return std::nullopt; });
  ASSERT_FALSE(no_port);
  EXPECT_THAT(no_port.error().text(), StartsWith("本地服务监听 localhost 失败："));
}

// A handler whose answers wait until the test lets them go.
struct GatedHandler {
  // A promise can be set once, so a gate can take a single "/slow" request; a second set_value()
  // would throw.
  std::promise<void> entered;
  // Must be assigned before "/slow" is requested, because waiting on a future without shared state
  // is undefined.
  std::shared_future<void> release;
  std::size_t body_size = 5;
  std::optional<base::HttpReply> operator()(const base::ServedRequest& request,
                                            base::ByteBuffer& body, std::string&) {
    if (request.Path == "/slow") {
      entered.set_value();
      release.wait();
    }
    body.Assign(std::string(body_size, 'x'));
    return base::HttpReply{200, "application/octet-stream"};
  }
};

TEST(LocalServerShutdown, FinishesTheRequestInProgressAndClosesIdleOnes) {
  GatedHandler gate;
  std::promise<void> release;
  gate.release = release.get_future().share();
  auto entered = gate.entered.get_future();
  // The promise makes GatedHandler impossible to copy. std::ref also lets the server signal the
  // very object that the test watches.
  auto server = LocalServer::Listen("127.0.0.1:0", std::ref(gate));
  ASSERT_OK(server);

  // One completed exchange makes this a kept-alive connection with no request pending, the kind
  // that shutdown should close at once.
  RawConnection idle((*server)->Port());
  idle.Send(httptest::Get("/fast"));
  ASSERT_TRUE(idle.Read());
  RawConnection busy((*server)->Port());
  busy.Send(httptest::Get("/slow"));
  // Makes sure the handler is already running; otherwise Shutdown could start before the request
  // had been taken up.
  entered.wait();

  // Shutdown blocks until the busy answer is done, and that answer waits for release below. Called
  // on this thread, it would hold up the release it depends on.
  auto shutdown = std::async(std::launch::async, [&] { return (*server)->Shutdown(); });
  // Keep the checks before release.set_value() non-fatal. An early return would destroy the
  // std::async future, whose destructor waits for Shutdown, while the handler is still held.
  EXPECT_TRUE(idle.ClosedByPeer());
  // Shutdown waits for the answer in progress.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();

  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  // The answer was finished during shutdown, so it has to announce that the connection ends.
  EXPECT_EQ(r->fields["Connection"], "close");
  EXPECT_EQ(r->body, "xxxxx");
  EXPECT_OK(shutdown.get());
  // Nothing listens on the port any more, so connecting fails in the constructor.
  EXPECT_THROW(RawConnection((*server)->Port()), boost::system::system_error);
}

TEST(LocalServerShutdown, GivesUpOnAResponseThatCannotFinish) {
  GatedHandler gate;
  std::promise<void> release;
  release.set_value();
  gate.release = release.get_future().share();
  // 64 << 20 is 67,108,864 bytes.
  gate.body_size = 64 << 20;  // far more than the socket buffers hold
  auto server = LocalServer::Listen("127.0.0.1:0", std::ref(gate));
  ASSERT_OK(server);

  RawConnection stalled((*server)->Port());
  stalled.Send(httptest::Get("/big"));
  // Wait until the response has started, then stop reading.
  std::string first_byte(1, '\0');
  boost::asio::read(stalled.socket(), boost::asio::buffer(first_byte));

  // The client has stopped reading, so the body cannot be sent within the 300 ms allowed, and
  // Shutdown must return an error rather than wait on.
  auto result = (*server)->Shutdown(std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  // The connection was cut: the client gets less than the whole body.
  EXPECT_LT(stalled.ReadAllUntilClosed(), gate.body_size);
}

// Each loop writes its replies from one buffer that its connections share; a
// reply that a slow client has not taken whole must keep its own bytes while
// the loop answers others.
TEST(LocalServerReplies, AReplyNotYetTakenKeepsItsBytesWhileOthersAreAnswered) {
  constexpr std::size_t kSize = 4 << 20;  // far more than the socket buffers hold
  auto server = LocalServer::Listen("127.0.0.1:0",
                                    [](const base::ServedRequest& request, base::ByteBuffer& body,
                                       std::string&) -> std::optional<base::HttpReply> {
                                      const auto out = body.Resize(kSize);
                                      // Fills the body with the last character of the path, so
                                      // "/a" gives 4,194,304 times 'a' and a stray byte shows
                                      // whose reply it came from.
                                      std::memset(out.data(), request.Path.back(), out.size());
                                      return base::HttpReply{200, "image/webp"};
                                    },
                                    {.Threads = 1, .OnError = {}, .Limits = {}});
  ASSERT_OK(server);

  RawConnection slow((*server)->Port());
  slow.Send(httptest::Get("/a"));
  std::string first_byte(1, '\0');
  boost::asio::read(slow.socket(), boost::asio::buffer(first_byte));  // its reply has begun
  // With one server thread, these replies are built and sent by the same loop while the slow one
  // is still partly unsent. If they overwrote its bytes, 'b' or 'c' would turn up in its body.
  for (const char fill : {'b', 'c'}) {
    RawConnection other((*server)->Port());
    other.Send(httptest::Get(std::string("/") + fill));
    const auto r = other.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), kSize);
    EXPECT_EQ(r->body.find_first_not_of(fill), std::string::npos);
  }
  const auto r = slow.Read();
  ASSERT_TRUE(r);
  // The 'H' was already taken by the direct socket read, so the parsed status line begins with
  // "TTP/1.1" and needs it put back.
  EXPECT_EQ(first_byte + r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body.size(), kSize);
  EXPECT_EQ(r->body.find_first_not_of('a'), std::string::npos);
}

// The answer observer learns what each answer actually wrote: the body a
// client took, the standard 404's, and no more than went out to a client
// that reset the connection.
TEST(LocalServerReplies, TheObserverLearnsTheBodyBytesActuallyWritten) {
  constexpr std::size_t kSize = 32 << 20;  // far more than the socket buffers hold
  std::mutex mu;
  std::condition_variable seen;
  // The entries are kept past the callback, so later code reads just their numbers, Status and
  // BodyBytes; the path is taken from the copy in `paths`.
  std::vector<base::AnsweredRequest> answers;  // guarded by mu, views copied below
  std::vector<std::string> paths;              // guarded by mu
  auto server = LocalServer::Listen(
      "127.0.0.1:0",
      [](const base::ServedRequest& request, base::ByteBuffer& body,
         std::string&) -> std::optional<base::HttpReply> {
        if (request.Path == "/missing") return std::nullopt;
        std::memset(body.Resize(request.Path == "/huge" ? kSize : 5).data(), 'x',
                    request.Path == "/huge" ? kSize : 5);
        return base::HttpReply{200, "image/webp"};
      },
      {.Threads = 1, .OnError = {}, .OnAnswered = [&](const base::AnsweredRequest& answer) {
         std::lock_guard lock(mu);
         // Both lists grow under one lock, so their last elements belong to the same answer.
         answers.push_back(answer);
         paths.emplace_back(answer.Path);
         seen.notify_all();
       }});
  ASSERT_OK(server);
  // Waits until `count` answers have been reported and returns the latest. It fits its request
  // because the test sends one at a time and waits before sending the next.
  const auto next = [&](std::size_t count) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(
        seen.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() >= count; }));
    return std::make_tuple(paths.back(), answers.back().Status, answers.back().BodyBytes);
  };
  {
    RawConnection c((*server)->Port());
    c.Send(httptest::Get("/small"));
    ASSERT_TRUE(c.Read());
    EXPECT_EQ(next(1), std::make_tuple(std::string("/small"), 200u, std::uint64_t{5}));
    c.Send("HEAD /small HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(c.Read(/*head_only=*/true));
    EXPECT_EQ(next(2), std::make_tuple(std::string("/small"), 200u, std::uint64_t{0}));
    c.Send(httptest::Get("/missing"));
    ASSERT_TRUE(c.Read());
    EXPECT_EQ(next(3), std::make_tuple(std::string("/missing"), 404u, std::uint64_t{19}));
  }
  {
    RawConnection c((*server)->Port());
    c.Send(httptest::Get("/huge"));
    std::string first_byte(1, '\0');
    boost::asio::read(c.socket(), boost::asio::buffer(first_byte));
    // Linger switched on with a time of zero makes the close at the end of this block send a reset
    // and drop unsent data, instead of ending the stream in order.
    c.socket().set_option(boost::asio::socket_base::linger(true, 0));
  }  // closed with a reset
  const auto [path, status, bytes] = next(4);
  EXPECT_EQ(path, "/huge");
  EXPECT_EQ(status, 200u);
  // The 200 went out with the header, so the status stands although the body was cut short; the
  // count must stay below the full 33,554,432 bytes.
  EXPECT_LT(bytes, kSize);
}

TEST(Serve, RunsUntilStopped) {
  base::StopSignal stop;
  std::promise<std::uint16_t> port;
  // Serve returns once it is stopped, so it runs on a thread of its own and its result is fetched
  // through the future.
  auto served = std::async(std::launch::async, [&] {
    return Serve("127.0.0.1:0", [](auto&, auto&, auto&) { return std::nullopt; }, stop,
                 {.Threads = 1, .Grace = kShutdownGrace, .OnListening = [&](std::uint16_t p) {
                    port.set_value(p);
                  }});
  });
  // OnListening fulfils this promise, so get() both waits until the server listens and tells which
  // port it got.
  std::uint16_t p = port.get_future().get();
  {
    RawConnection c(p);
    c.Send(httptest::Get("/x"));
    EXPECT_EQ(c.Read()->status_line, "HTTP/1.1 404 Not Found");
  }
  // Ends the Serve call above; an orderly stop is expected to count as success.
  stop.Raise();
  EXPECT_OK(served.get());

  auto busy = LocalServer::Listen("127.0.0.1:0", [](auto&, auto&, auto&) { return std::nullopt; });
  ASSERT_OK(busy);
  base::StopSignal unused;
  // The port is held by `busy`, and `unused` is not raised, so Serve must return the listen error
  // by itself; if it waited for the signal, the test would hang.
  auto failed = Serve(
      "127.0.0.1:" + std::to_string((*busy)->Port()),
      [](auto&, auto&, auto&) { return std::nullopt; }, unused);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace orlenta::http
