// The local tile server under load and against hostile clients: it keeps
// answering correct requests throughout, its memory stays bounded, and
// nothing crashes. The figures are printed for the record.

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/open_file_limit.h"
#include "http/local_server.h"
#include "support/posix_socket.h"
#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"

namespace orlenta::reliability {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orlenta::testing::ScratchDir;

using orlenta::testing::RawSocket;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// With the 1000 connections of the load test this makes 4000 requests under a sanitizer, against
// 20000 in the plain build.
constexpr int kRequestsPerConnection = 4;
// The sanitizers hold freed memory back (quarantine, shadow), so resident
// size says nothing about what the server keeps; the plain build checks it.
constexpr bool kMemoryMeasurable = false;
#else
constexpr int kRequestsPerConnection = 20;
constexpr bool kMemoryMeasurable = true;
#endif
constexpr int kConnections = 1000;
constexpr int kMalformedRequests = 10000;
constexpr int kTiles = 300;
// KeyOf goes no higher than m/6, so this key cannot overwrite one of the numbered tiles in the
// batch.
constexpr std::string_view kLargeKey = "m/9/9/9.webp";  // 4 MiB, the largest tile served

// The last part is `i` itself, so different numbers give different keys: KeyOf(20) is
// "m/6/7/20.webp".
std::string KeyOf(int i) { return fmt::format("m/{}/{}/{}.webp", i % 7, i % 13, i); }

// Computed from the number alone, so a client can work out the expected body without asking the
// store. Tile 1 wraps 100 + 7919 = 8019 times 'b', tile 5 wraps 19695 times 'f'. 7919 shares no
// factor with 20000, so all kTiles lengths differ and the body of one tile cannot pass for
// another's.
tiles::Bytes TileOf(int i) {
  return tiles::fixtures::FakeWebP(
      std::string(100 + (i * 7919) % 20000, static_cast<char>('a' + i % 26)));
}

// kB of the process's resident set ("VmRSS") or its peak ("VmHWM").
long MemoryKb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The + 1 skips the colon after the field name; stol then passes over the blanks and stops
    // before " kB".
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// `key` comes without its leading slash. `extra` must be whole header lines, each ending in CRLF,
// because the last CRLF here is the blank line that closes the head.
std::string Get(std::string_view key, std::string_view extra = "") {
  return fmt::format("GET /{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", key, extra);
}

class LocalServerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Client and server ends live in this one process, so 1000 connections take about 2000
    // descriptors, more than the common soft limit of 1024.
    ASSERT_OK(base::RaiseOpenFileLimit());
    auto opened = tiles::Store::OpenStore(dir_ / "tiles.dat", tiles::fixtures::TestKey());
    ASSERT_OK(opened);
    store_ = *opened;
    std::map<std::string, tiles::Bytes> batch;
    for (int i = 0; i < kTiles; ++i) batch[KeyOf(i)] = TileOf(i);
    batch[std::string(kLargeKey)] = tiles::Bytes(tiles::kMaxTileSize, 'L');
    ASSERT_OK(store_->Append(batch));

    // The handler captures its own share of the store, so the store lives as long as the handler
    // does, whatever becomes of the fixture's pointer.
    auto store = store_;
    auto server = http::LocalServer::Listen(
        "127.0.0.1:0",
        [store](const base::ServedRequest& request, base::ByteBuffer& body,
                std::string&) -> std::optional<base::HttpReply> {
          // Store keys have no leading slash, the request path has one. Only the path is looked
          // at, not the method, so a POST to an existing tile also gets 200; the test of oversized
          // bodies relies on that.
          if (!store->GetInto(request.Path.substr(1), body)) return std::nullopt;
          return base::HttpReply{200, "image/webp"};
        });
    ASSERT_OK(server);
    server_ = std::move(*server);
    port_ = server_->Port();
    // Taken once the store is filled and the server listens, so that neither counts as growth.
    // What the test's own clients hold does count, as they share the process.
    rss_before_kb_ = MemoryKb("VmRSS");
    // Comes last because the thread uses port_ and needs a listening server from its first
    // request.
    canary_ = std::thread([this] { Canary(); });
  }

  // Also runs when an assertion in SetUp failed, hence the checks for a thread that was not
  // started and a server that is not there.
  void TearDown() override {
    // The canary ends before the server does: its last request still finds a server, and its
    // counters are final when they are read below.
    stop_canary_ = true;
    if (canary_.joinable()) canary_.join();
    EXPECT_EQ(canary_failures_.load(), 0) << "correct requests went unanswered meanwhile";
    // Without a single answer, zero failures would prove nothing.
    EXPECT_GT(canary_answers_.load(), 0);
    if (server_) {
      EXPECT_OK(server_->Shutdown(5s));
    }
  }

  // A correct client that keeps asking for a tile on a fresh connection
  // while the test does its worst.
  void Canary() {
    for (int n = 0; !stop_canary_; ++n) {
      int i = n % kTiles;
      RawSocket s(port_);
      // A failed connect or send gives no reply and so counts as a failure, just like a wrong
      // status or a wrong body.
      auto reply = s.connected() && s.Send(Get(KeyOf(i))) ? s.ReadResponse() : std::nullopt;
      tiles::Bytes want = TileOf(i);
      if (reply && reply->first.starts_with("HTTP/1.1 200") &&
          reply->second == std::string(want.begin(), want.end())) {
        ++canary_answers_;
      } else {
        ++canary_failures_;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Growth of the resident set since SetUp, in MiB.
  long GrowthMb() const { return (MemoryKb("VmRSS") - rss_before_kb_) / 1024; }

  ScratchDir dir_;
  std::shared_ptr<tiles::Store> store_;
  std::unique_ptr<http::LocalServer> server_;
  std::uint16_t port_ = 0;
  long rss_before_kb_ = 0;
  std::thread canary_;
  // Set by the test's thread and read by the canary's; the two counters below go the other way.
  std::atomic<bool> stop_canary_{false};
  std::atomic<int> canary_answers_{0};
  std::atomic<int> canary_failures_{0};
};

// One keep-alive client of the concurrent load: asks for random tiles one
// after the other and checks every body.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  // The three counters are shared by all clients and must outlive the run of `ctx`.
  LoadClient(asio::io_context& ctx, std::uint16_t port, unsigned seed, std::atomic<int>& answered,
             std::atomic<int>& errors, std::atomic<int>& open)
      : socket_(ctx),
        port_(port),
        random_(seed),
        answered_(answered),
        errors_(errors),
        open_(open) {}

  // The client must already be owned by a shared_ptr. Each handler holds `self`, so the client
  // lives exactly as long as an operation is pending. Start, Next, ReadHead and ReadBody follow
  // one another with one operation at a time, so the members need no lock even with two threads
  // running the context.
  void Start() {
    socket_.async_connect({asio::ip::address_v4::loopback(), port_},
                          [self = shared_from_this()](auto ec) {
                            if (ec) return self->Fail();
                            // Counts connections made and is not lowered on close, so at the end
                            // it must equal kConnections.
                            ++self->open_;
                            self->Next();
                          });
  }

 private:
  void Next() {
    // Starting no further operation lets go of the last `self`; once every client has got here or
    // failed, the context runs out of work and run() returns.
    if (done_ == kRequestsPerConnection) {
      boost::system::error_code ec;
      socket_.close(ec);
      return;
    }
    tile_ = static_cast<int>(random_() % kTiles);
    // A member, not a local: asio::buffer only points at the text, which must stay in place until
    // the write completes.
    request_ = Get(KeyOf(tile_));
    asio::async_write(socket_, asio::buffer(request_),
                      [self = shared_from_this()](auto ec, std::size_t) {
                        if (ec) return self->Fail();
                        self->ReadHead();
                      });
  }

  void ReadHead() {
    // `n` counts up to and including the blank line. The buffer may already hold more than that,
    // namely the start of the body.
    asio::async_read_until(socket_, asio::dynamic_buffer(in_), "\r\n\r\n",
                           [self = shared_from_this()](auto ec, std::size_t n) {
                             if (ec) return self->Fail();
                             self->ReadBody(n);
                           });
  }

  void ReadBody(std::size_t head_size) {
    std::string head = in_.substr(0, head_size);
    in_.erase(0, head_size);
    auto at = head.find("Content-Length: ");
    if (!head.starts_with("HTTP/1.1 200") || at == std::string::npos) return Fail();
    // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
    std::size_t length = std::stoul(head.substr(at + 16));
    // Part of the body may have come with the head: of 8019 bytes with 1500 already here, 6519 are
    // missing. The comparison keeps the unsigned subtraction from wrapping.
    std::size_t missing = length > in_.size() ? length - in_.size() : 0;
    asio::async_read(
        socket_, asio::dynamic_buffer(in_), asio::transfer_exactly(missing),
        [self = shared_from_this(), length](auto ec, std::size_t) {
          if (ec) return self->Fail();
          tiles::Bytes want = TileOf(self->tile_);
          // Compares the first `length` bytes with the whole expected tile, so a wrong length
          // fails as well as wrong content.
          if (self->in_.compare(0, length, std::string(want.begin(), want.end())) != 0) {
            return self->Fail();
          }
          self->in_.erase(0, length);
          ++self->answered_;
          ++self->done_;
          self->Next();
        });
  }

  // Ends the chain, so a client adds at most one error, and the requests it had left are missing
  // from `answered`.
  void Fail() {
    ++errors_;
    boost::system::error_code ec;
    socket_.close(ec);
  }

  asio::ip::tcp::socket socket_;
  std::uint16_t port_;
  std::mt19937 random_;
  std::atomic<int>& answered_;
  std::atomic<int>& errors_;
  std::atomic<int>& open_;
  int done_ = 0;
  int tile_ = 0;
  std::string request_;
  std::string in_;
};

TEST_F(LocalServerLoad, ThousandConcurrentKeepAliveConnections) {
  asio::io_context ctx;
  std::atomic<int> answered{0}, errors{0}, open{0};
  for (int c = 0; c < kConnections; ++c) {
    // The pending connect holds the client after this pointer is gone. It also gives the context
    // work before run() is called, which would otherwise return at once.
    std::make_shared<LoadClient>(ctx, port_, 1000u + c, answered, errors, open)->Start();
  }
  // Two threads run handlers of different clients in parallel, which is why the shared counters
  // are atomic.
  std::thread second([&] { ctx.run(); });
  ctx.run();
  second.join();
  EXPECT_EQ(open.load(), kConnections);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(answered.load(), kConnections * kRequestsPerConnection);
  std::printf(
      "load: %d connections, %d requests answered, %d errors, peak RSS %ld MiB, growth %ld MiB\n",
      open.load(), answered.load(), errors.load(), MemoryKb("VmHWM") / 1024, GrowthMb());
}

TEST_F(LocalServerLoad, SlowStuckAndGreedyClientsDoNotDisturbOthers) {
  // Clients that never finish their headers hold their connections (until
  // the head time limit) without blocking anyone; some hold most of the
  // largest head the server accepts.
  std::vector<std::unique_ptr<RawSocket>> stuck;
  // Every fifth client, 20 in all, sends the 60 KiB head. None sends the closing blank line, and
  // `stuck` keeps all of them open through the steps below.
  for (int i = 0; i < 100; ++i) {
    stuck.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(stuck.back()->Send(i % 5 == 0 ? "GET /m/0/0/0.webp HTTP/1.1\r\nX-Pad: " +
                                                    std::string(60 * 1024, 'p')
                                              : "GET /m/0/0/0.webp HTTP/1.1\r\nHost: a\r\n"));
  }

  // A request sent byte by byte, twice over one connection.
  {
    RawSocket slow(port_);
    // The second round shows that the connection outlived the first reply and that the next head
    // is read from a clean start.
    for (int round = 0; round < 2; ++round) {
      for (char c : Get(KeyOf(5))) {
        ASSERT_TRUE(slow.Send(std::string_view(&c, 1)));
        std::this_thread::sleep_for(1ms);
      }
      auto reply = slow.ReadResponse();
      ASSERT_TRUE(reply);
      tiles::Bytes want = TileOf(5);
      EXPECT_EQ(reply->second, std::string(want.begin(), want.end()));
    }
  }

  // Headers beyond the limit: refused, and the connection ends.
  for (int i = 0; i < 6; ++i) {
    RawSocket big(port_);
    std::string request =
        "GET /m/0/0/0.webp HTTP/1.1\r\nX-Pad: " + std::string(2 * 1024 * 1024, 'h') + "\r\n\r\n";
    big.Send(request);  // the server may close before all of it is sent
    std::string answer;
    EXPECT_TRUE(big.ReadToEnd(&answer));
    // An empty answer is accepted: closing a socket with unread input can reset the connection and
    // discard a reply already sent.
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4")) << answer.substr(0, 80);
  }

  // Bodies far larger than memory: answered without waiting for them, and the
  // connection closes rather than reading them on.
  for (std::string_view framing :
       {"Content-Length: 100000000000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    RawSocket greedy(port_);
    ASSERT_TRUE(
        greedy.Send(fmt::format("POST /m/0/0/0.webp HTTP/1.1\r\nHost: a\r\n{}\r\n", framing)));
    if (framing.starts_with("Transfer")) {
      // Announces a chunk of 2^44 - 1 bytes, about 16 TiB, and sends none of it.
      ASSERT_TRUE(greedy.Send("fffffffffff\r\n"));
    }
    // No body byte has been sent yet, so a server that waited for the body would not answer here.
    auto answer = greedy.ReadResponse();
    ASSERT_TRUE(answer) << framing;
    EXPECT_TRUE(answer->first.starts_with("HTTP/1.1 200")) << answer->first;
    std::string chunk(1 << 20, 'b');
    bool closed = false;
    // The first sends can succeed even after the server has closed, as the socket buffers take
    // them; the close shows in a later one.
    for (int mb = 0; mb < 64 && !closed; ++mb) closed = !greedy.Send(chunk);
    EXPECT_TRUE(closed) << "the server went on reading a 64 MiB body";
    if (kMemoryMeasurable) {
      EXPECT_LT(GrowthMb(), 100) << "the body is being kept";
    }
  }

  // Many requests in one write come back in order.
  {
    RawSocket pipelined(port_);
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += Get(KeyOf(i));
    ASSERT_TRUE(pipelined.Send(burst));
    for (int i = 0; i < 200; ++i) {
      auto reply = pipelined.ReadResponse();
      ASSERT_TRUE(reply) << "response " << i;
      tiles::Bytes want = TileOf(i);
      // As no two tiles are alike, a matching body also proves the order.
      ASSERT_EQ(reply->second, std::string(want.begin(), want.end())) << "response " << i;
    }
  }

  // Clients that leave in the middle of a 4 MiB answer.
  for (int i = 0; i < 100; ++i) {
    RawSocket leaver(port_);
    ASSERT_TRUE(leaver.Send(Get(kLargeKey)));
    char first;
    // One byte received means the answer is under way when the client goes.
    ASSERT_EQ(::recv(leaver.fd(), &first, 1, 0), 1);
  }

  // The server still answers a new client.
  RawSocket after(port_);
  ASSERT_TRUE(after.Send(Get(KeyOf(1))));
  auto reply = after.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->first.starts_with("HTTP/1.1 200"));
  long growth = GrowthMb();
  if (kMemoryMeasurable) {
    // The 100 abandoned answers alone would come to 400 MiB if they were kept.
    EXPECT_LT(growth, 300);
  }
  std::printf(
      "bad clients: 100 stuck (20 holding 60 KiB heads), RSS growth %ld MiB, peak RSS %ld MiB\n",
      growth, MemoryKb("VmHWM") / 1024);
}

TEST_F(LocalServerLoad, IdleConnectionsAfterLargeRepliesKeepNoLargeBuffers) {
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 100; ++i) {
    // Kept in `idle` so that all 100 connections are still open when memory is measured.
    idle.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(idle.back()->Send(Get(kLargeKey)));
    auto reply = idle.back()->ReadResponse();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->second.size(), tiles::kMaxTileSize);
    idle.back()->TakeBuffered();  // so that only the server's memory is left to measure
  }
  const long growth = GrowthMb();
  if (kMemoryMeasurable) {
    EXPECT_LT(growth, 64) << "100 idle connections hold their 4 MiB replies";
  }
  std::printf("idle after large replies: 100 connections, RSS growth %ld MiB\n", growth);
}

// Ways a request can be broken; each is also sent with random damage.
const std::vector<std::string> kMalformed = {
    "GET /m/0/0/0.webp HTTP/9.9\r\n\r\n",
    "GET /m/0/0/0.webp\r\n\r\n",
    "G@T /m/0/0/0.webp HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET  /m/0/0/0.webp HTTP/1.1\r\n\r\n",
    "GET /m/0/0/0.webp HTTP/1.1\r\nHost a\r\n\r\n",
    "GET /m/0/0/0.webp HTTP/1.1\r\n: empty-name\r\n\r\n",
    "GET /m/0/0/0.webp HTTP/1.1\r\nHo st: a\r\n\r\n",
    "GET /m/\x01/0.webp HTTP/1.1\r\n\r\n",
    "GET /m/%zz HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /m/%4 HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET m/0/0/0.webp HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
    "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
    "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\n folded: value\r\n\r\n",
    "GET / HTTP/1.1\nHost: a\n\n",
    "\r\n\r\n\r\n",
    std::string("GET / HTTP/1.1\r\nHost: \0a\r\n\r\n", 28),
    "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03",
};

TEST_F(LocalServerLoad, TenThousandMalformedRequests) {
  std::atomic<int> sent{0}, answered_4xx{0}, answered_other{0}, closed_silently{0}, hung{0};
  std::map<std::string, int> statuses;
  std::mutex statuses_mu;  // guards statuses
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    // `sent` hands out the request numbers, each to one worker. Every worker draws one number too
    // many before it stops, so it ends at 10004 and the summary prints kMalformedRequests instead.
    for (int n; (n = sent++) < kMalformedRequests;) {
      std::string request = kMalformed[n % kMalformed.size()];
      if (n % 2 == 1) {  // damage one byte somewhere
        request[random() % request.size()] = static_cast<char>(random());
      }
      RawSocket s(port_);
      s.Send(request);
      // Tells the server that nothing more will come, so a request cut short need not keep it
      // waiting for the rest.
      s.ShutdownWrite();
      std::string answer;
      // Each request ends in exactly one of four counts: hung, closed without answer, 4xx or
      // other.
      if (!s.ReadToEnd(&answer)) {
        ++hung;
        continue;
      }
      if (answer.empty()) {
        ++closed_silently;
        continue;
      }
      // Twelve characters hold the version and the code, as in "HTTP/1.1 400".
      std::string status = answer.substr(0, 12);
      {
        std::lock_guard lock(statuses_mu);
        ++statuses[status];
      }
      if (status.starts_with("HTTP/1.1 4")) {
        ++answered_4xx;
      } else {
        ++answered_other;  // damage can make a request valid again
      }
    }
  };
  std::vector<std::thread> workers;
  // The seeds are fixed, but which worker draws which number depends on scheduling, so the damage
  // differs between runs.
  for (unsigned t = 0; t < 4; ++t) workers.emplace_back(worker, 77 + t);
  for (auto& t : workers) t.join();

  EXPECT_EQ(hung.load(), 0) << "connections the server neither answered nor closed";
  EXPECT_GT(answered_4xx.load(), kMalformedRequests / 2);
  std::string breakdown;
  // The workers are joined, so the map is read without the lock.
  for (const auto& [status, count] : statuses) breakdown += fmt::format(" [{}]={}", status, count);
  std::printf(
      "malformed: %d sent, %d answered 4xx, %d other answers, %d closed without answer;%s\n",
      kMalformedRequests, answered_4xx.load(), answered_other.load(), closed_silently.load(),
      breakdown.c_str());
}

}  // namespace
}  // namespace orlenta::reliability
