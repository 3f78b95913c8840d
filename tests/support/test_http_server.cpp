/*
 * Serves HTTP/1.1 to tests with one accepting thread and one thread for each connection. A
 * connection's thread reads a request, records it, asks the handler for a response and writes that
 * out in the pieces and with the delays it names, until either side ends the connection. The mutex
 * guards the record of requests, the open connections, the thread list and the stopped flag. Stop
 * wakes whatever waits, then joins the accepting thread before the others.
 */
#include "support/test_http_server.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/text.h"
#include "support/test_connection.h"

namespace orlenta::testing {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A status without an entry still gets a phrase: 403 is sent as "HTTP/1.1 403 Status".
    default: return "Status";
  }
}

// Appends what arrives next to buf; false when the peer closed or the
// connection was cut.
bool ReadMore(TestConnection& connection, std::string& buf) {
  char chunk[4096];
  const std::size_t n = connection.ReadSome(chunk);
  buf.append(chunk, n);
  return n > 0;
}

// Reads one request head ("...\r\n\r\n"), keeping any excess in buf.
// Returns false when the peer closed or the request is malformed.
bool ReadRequest(TestConnection& connection, std::string& buf, TestRequest& out) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so an unfinished head can grow to 65536 + 4096 = 69632 bytes
    // before it is refused.
    if (buf.size() > 64 * 1024) return false;
    if (!ReadMore(connection, buf)) return false;
  }
  std::string_view head(buf.data(), end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  // The target is all that lies between the first and the last space. In "GET /a HTTP/1.1" these
  // are at 3 and 6, giving the two characters from 4, "/a". With a single space both searches find
  // the same one and the request is refused.
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.headers.clear();
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    out.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))));
  }
  // The views above point into buf, so all that is kept must have been copied to out before this.
  // What remains is the body or the start of the next request.
  buf.erase(0, end + 4);
  // Requests here carry no body; skip one if declared.
  if (auto len = out.Header("Content-Length")) {
    std::size_t want = std::stoul(*len);
    while (buf.size() < want) {
      if (!ReadMore(connection, buf)) return false;
    }
    buf.erase(0, want);
  }
  return true;
}

}  // namespace

std::optional<std::string> TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

// The acceptor is built on the context, so the context must be declared first; it is then also
// destroyed last.
struct TestHttpServer::Listener {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor = ListenOnLoopback(context, 64);
};

TestHttpServer::TestHttpServer(TestHandler handler)
    : handler_(std::move(handler)), listener_(std::make_unique<Listener>()) {
  port_ = listener_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<TestRequest> TestHttpServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// A second call returns at once, which lets the destructor follow an explicit Stop. A handler must
// not call this, as its own thread is among those joined.
void TestHttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Ends the waits between pieces and before a head, which cutting the socket would not
    // interrupt.
    stopping_.Raise();
    // Ends the accept in progress, run by the accepting thread.
    boost::asio::post(listener_->context, [this] {
      boost::system::error_code ignored;
      listener_->acceptor.close(ignored);
    });
    for (TestConnection* connection : open_) connection->Cut();
  }
  // Once this thread has ended nothing adds to threads_, so the swap below gets them all.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without the lock, because Serve takes it on its way out and would otherwise never
  // finish.
  for (auto& t : threads) t.join();
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    // The socket belongs to the connection's own context, run later by its serving thread; only
    // the accept runs on the listener's.
    auto connection = std::make_unique<TestConnection>();
    boost::system::error_code failed;
    listener_->acceptor.async_accept(connection->socket(),
                                     [&](const boost::system::error_code& ec) { failed = ec; });
    listener_->context.restart();
    listener_->context.run();
    // A client that gave up before it was accepted must not end the server.
    if (failed == boost::asio::error::connection_aborted) continue;
    if (failed) return;  // closed by Stop
    std::lock_guard lock(mu_);
    // An accept can succeed while Stop is at work. Stop has then already cut the open connections
    // and would wait for this one without ever cutting it.
    if (stopped_) return;
    boost::system::error_code ignored;
    connection->socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    KeepFromChildren(connection->socket());
    const std::size_t id = ++connections_;
    open_.push_back(connection.get());
    // Moving the unique_ptr leaves the connection where it is, so the pointer put in open_ stays
    // valid until Serve erases it.
    threads_.emplace_back([this, id, owned = std::move(connection)] { Serve(*owned, id); });
  }
}

void TestHttpServer::Serve(TestConnection& connection, std::size_t id) {
  std::string buf;
  TestRequest request;
  while (ReadRequest(connection, buf, request)) {
    request.connection = id;
    ++requests_;
    {
      std::lock_guard lock(mu_);
      received_.push_back(request);
    }
    // Called without the lock, so a handler may ask for received(). Connections call it from their
    // own threads, possibly at the same time.
    TestResponse response = handler_(request);
    if (response.drop) break;
    if (response.head_delay.count() > 0 && stopping_.WaitFor(response.head_delay)) break;
    const bool head = request.method == "HEAD";
    // A HEAD answer still declares the length of the body it leaves out, unless it is chunked or
    // the handler set the field.
    const bool no_body = head || response.status == 204 || response.status == 304;
    const auto has = [&](std::string_view name) {
      return std::any_of(response.headers.begin(), response.headers.end(),
                         [&](const auto& h) { return base::EqualsIgnoreCase(h.first, name); });
    };
    const bool close = response.close ||
                       base::EqualsIgnoreCase(request.Header("Connection").value_or(""), "close");
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, Reason(response.status));
    for (const auto& [k, v] : response.headers) out += fmt::format("{}: {}\r\n", k, v);
    if (response.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!has("Content-Length") && response.status != 204 && response.status != 304) {
      out += fmt::format("Content-Length: {}\r\n", response.body.size());
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    bool ok = connection.WriteAll(out);
    if (ok && !no_body) {
      std::string_view body = response.body;
      // At least one, since a piece of zero bytes would never use up the body. Ten bytes in pieces
      // of four go out as 4, 4 and 2, with the delay after the first two only.
      const std::size_t piece = std::max<std::size_t>(response.piece_size, 1);
      while (ok && !body.empty()) {
        const std::string_view part = body.substr(0, piece);
        body.remove_prefix(part.size());
        ok = response.chunked
                 ? connection.WriteAll(fmt::format("{:x}\r\n{}\r\n", part.size(), part))
                 : connection.WriteAll(part);
        if (ok && !body.empty() && response.piece_delay.count() > 0 &&
            stopping_.WaitFor(response.piece_delay)) {
          ok = false;
        }
      }
      // The zero-length chunk marks the body as complete, so it is left out when a write failed or
      // Stop broke off a delay.
      if (ok && response.chunked) ok = connection.WriteAll("0\r\n\r\n");
    }
    if (!ok || close) break;
  }
  // Under the lock, so that Stop never cuts a connection that is gone.
  std::lock_guard lock(mu_);
  std::erase(open_, &connection);
  boost::system::error_code ignored;
  connection.socket().close(ignored);
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window and the added 16 asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case, so that a single deflate call with Z_FINISH can take all the input;
  // any result but Z_STREAM_END throws.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

}  // namespace orlenta::testing
