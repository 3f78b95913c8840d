#include "http/local_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/open_file_limit.h"
#include "http/reply_budget.h"
#include "http/request_parser.h"
#include "http/request_target.h"
#include "http/response_head.h"
#include "platform/process.h"

namespace orlenta::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kServerErrorBody = "500 Internal Server Error";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// How long a closing connection keeps reading what the client still sends,
// so that unread input does not turn the close into a reset that destroys
// the response on its way out.
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);
// The first read of a new request: enough for a whole ordinary head.
constexpr std::size_t kFirstRead = 4096;
// The most of a request body read (and dropped) to keep the connection for
// the next request; chunked framing may take as much again.
constexpr std::uint64_t kBodyDiscardLimit = 256 * 1024;
// The most buffer memory a connection keeps between requests.
constexpr std::size_t kKeptBuffer = 256 * 1024;
using Clock = std::chrono::steady_clock;

ResponseHead responseHead(unsigned status, std::string_view content_type) {
  ResponseHead head;
  head.Status = status;
  head.ContentType = content_type;
  return head;
}

base::Error errorFrom(std::string_view what, const error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

// Descriptors kept back from the connection cap for the stores, downloads,
// the child process and its pipes.
constexpr std::size_t kDescriptorReserve = 128;

std::size_t connectionCap(std::size_t asked) {
  if (asked != 0) return asked;
  const std::uint64_t limit = base::OpenFileLimit();
  if (limit == 0) return 1024;
  if (limit > 2 * kDescriptorReserve) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(limit - kDescriptorReserve, SIZE_MAX));
  }
  return static_cast<std::size_t>(limit / 2);
}

// "host:port" → endpoint. "localhost" always means the IPv4 loopback
// address, whatever the hosts file says, so the tile server is never
// reachable from outside by accident.
base::Result<tcp::endpoint> resolveListenAddress(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Failf("address {}: missing port in address", addr);
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";

  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  error_code ec;
  auto flags = tcp::resolver::passive;
  auto results = host.empty() ? resolver.resolve(tcp::v4(), "", port, flags, ec)
                              : resolver.resolve(host, port, flags, ec);
  if (ec) return std::unexpected(errorFrom(fmt::format("lookup {}", addr), ec));
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  if (!results.empty()) return results.begin()->endpoint();
  return base::Failf("lookup {}: no such host", addr);
}

// One event loop and its thread, with the connections it serves.
struct Worker {
  class Session;
  // Touched only on this worker's thread (or after it has ended). Declared
  // before `ctx` so sessions destroyed with the context can still unlink.
  std::list<Session*> Sessions;
  // Where the handler writes each reply body. Nearly every reply leaves in
  // the one send that follows, so one buffer that stays in the processor's
  // cache serves all the connections of this loop; a reply that does not
  // go out whole moves what is left into its connection's own buffer.
  base::ByteBuffer ReplyBody;
  asio::io_context Ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> Work{Ctx.get_executor()};
  std::thread Thread;
};

// The server itself; LocalServer::Impl below only gives it the name the
// public class holds.
class Server {
 public:
  Server(base::HttpHandler handler, LocalServerOptions options)
      : handler_(std::move(handler)),
        on_error_(std::move(options.OnError)),
        on_answered_(std::move(options.OnAnswered)),
        redirect_fields_(std::move(options.RedirectFields)),
        limits_(options.Limits),
        max_connections_(connectionCap(options.Limits.MaxConnections)),
        budget_(options.Limits.ReplyMemory) {
    // One event loop per core this process may run on: a process pinned to
    // one core gains nothing from a second loop and pays for the switches.
    unsigned threads = options.Threads != 0 ? options.Threads : platform::UsableProcessors();
    threads = std::max(threads, 1u);
    for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    acceptor_.emplace(workers_[0]->Ctx);
    retry_timer_.emplace(workers_[0]->Ctx);
  }

  ~Server() { Shutdown(std::chrono::milliseconds(0)); }

  base::Status Bind(std::string_view addr) {
    auto endpoint = resolveListenAddress(addr);
    if (!endpoint) return base::Propagate(endpoint);
    std::string where = fmt::format("listen tcp {}", formatEndpoint(*endpoint));
    error_code ec;
    acceptor_->open(endpoint->protocol(), ec);
    if (ec) return std::unexpected(errorFrom(where + ": socket", ec));
    platform::KeepSocketFromChildren(acceptor_->native_handle());
    acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_->bind(*endpoint, ec);
    if (ec) return std::unexpected(errorFrom(where + ": bind", ec));
    acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(errorFrom(where + ": listen", ec));
    port_ = acceptor_->local_endpoint(ec).port();
    return base::Ok();
  }

  void Run() {
    {
      std::lock_guard lock(live_mu_);
      accepting_ = true;
    }
    asio::post(workers_[0]->Ctx, [this] { acceptNext(); });
    for (auto& worker : workers_) {
      Worker* w = worker.get();
      w->Thread = std::thread([w] {
        while (true) {
          try {
            w->Ctx.run();
            return;
          } catch (...) {
            // A handler escaped with an exception; keep serving the others.
          }
        }
      });
    }
  }

  std::uint16_t Port() const { return port_; }

  base::Status Shutdown(std::chrono::milliseconds grace);

  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  const base::HttpHandler& handler() const { return handler_; }
  ReplyBudget& Budget() { return budget_; }
  const base::AnswerObserver& OnAnswered() const { return on_answered_; }
  const std::string& RedirectFields() const { return redirect_fields_; }
  const ConnectionLimits& limits() const { return limits_; }

  void SessionOpened() {
    std::lock_guard lock(live_mu_);
    ++live_;
  }
  void SessionClosed() {
    bool resume = false;
    {
      std::lock_guard lock(live_mu_);
      --live_;
      if (accept_paused_ && live_ < max_connections_ && !ShuttingDown()) {
        accept_paused_ = false;
        resume = true;
      }
    }
    live_cv_.notify_all();
    if (resume) asio::post(workers_[0]->Ctx, [this] { acceptNext(); });
  }

 private:
  static std::string formatEndpoint(const tcp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
  }

  void acceptNext();
  void retryAccept(const error_code& ec);
  // True when accepting goes on; false when the cap is reached and the
  // last connection to end will resume it.
  bool belowCap() {
    std::lock_guard lock(live_mu_);
    accept_paused_ = live_ >= max_connections_;
    return !accept_paused_;
  }
  void acceptEnded() {
    {
      std::lock_guard lock(live_mu_);
      accepting_ = false;
      accept_paused_ = false;
    }
    live_cv_.notify_all();
  }

  base::HttpHandler handler_;
  std::function<void(const base::Error&)> on_error_;
  const base::AnswerObserver on_answered_;
  const std::string redirect_fields_;
  const ConnectionLimits limits_;
  const std::size_t max_connections_;
  ReplyBudget budget_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // On workers_[0]; destroyed before the workers.
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_timer_;
  std::chrono::milliseconds retry_delay_{
      0};                        // used on workers_[0] only; 0 outside a run of failures
  std::size_t next_worker_ = 0;  // used on workers_[0] only
  std::uint16_t port_ = 0;
  std::atomic<bool> shutting_down_{false};
  std::mutex shutdown_mu_;  // serialises Shutdown calls
  bool shut_down_ = false;  // guarded by shutdown_mu_

  std::mutex live_mu_;  // guards live_, accepting_, accept_paused_
  std::condition_variable live_cv_;
  std::size_t live_ = 0;
  bool accepting_ = false;      // an accept, a retry or a pause is outstanding
  bool accept_paused_ = false;  // at the cap, with no accept outstanding
};

class Worker::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, Worker& worker, tcp::socket socket)
      : server_(server),
        worker_(worker),
        limits_(server.limits()),
        socket_(std::move(socket)),
        deadline_timer_(worker.Ctx) {
    server_.SessionOpened();
  }

  ~Session() {
    server_.Budget().Give(held_);
    if (registered_) worker_.Sessions.erase(position_);
    server_.SessionClosed();
  }

  // Runs on the worker's thread.
  void Start() {
    position_ = worker_.Sessions.insert(worker_.Sessions.end(), this);
    registered_ = true;
    if (server_.ShuttingDown()) {
      Close();
      return;
    }
    error_code ec;
    if (server_.OnAnswered()) {
      const tcp::endpoint peer = socket_.remote_endpoint(ec);
      if (!ec) peer_ = peer.address().to_string();
    }
    socket_.set_option(tcp::no_delay(true), ec);
    // Replies are first sent straight from respond(); only what the socket
    // does not take then waits for it.
    socket_.non_blocking(true, ec);
    if (ec) return Close();
    head_.reserve(256);
    // The first head is due a fixed time after the connection opened,
    // however its bytes trickle in.
    setDeadline(Clock::now() + limits_.HeadTimeout);
    parser_.emplace(method_, target_, request_fields_);
    head_bytes_ = 0;
    waiting_ = true;
    readHead();
  }

  // The server is shutting down: a connection waiting for its next request
  // closes now; one in the middle of a request closes after answering it.
  void OnServerShutdown() {
    if (waiting_ && buffer_.size() == 0 && !parser_->got_some()) Close();
  }

  void Close() {
    if (replying_) endReply();  // cut short
    if (!socket_.is_open()) return;
    error_code ec;
    deadline_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // The connection's one timer: whatever it waits for (a head, the next
  // request, progress of a transfer, the end of a lingering close) must
  // happen by `deadline_`. Moving the deadline later costs no timer
  // operation: the pending wait fires at the old time and waits again.
  void setDeadline(Clock::time_point when) {
    deadline_ = when;
    if (timer_armed_ && deadline_timer_.expiry() <= when) return;
    deadline_timer_.expires_at(when);  // a pending wait ends; its generation is stale
    armTimer();
  }

  void armTimer() {
    timer_armed_ = true;
    deadline_timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](
                                   error_code) { self->onTimer(generation); });
  }

  void onTimer(std::uint64_t generation) {
    if (generation != timer_generation_) return;
    timer_armed_ = false;
    if (!socket_.is_open()) return;
    const auto now = Clock::now();
    if (now < deadline_) {
      deadline_timer_.expires_at(deadline_);
      armTimer();
      return;
    }
    if (replying_ && now < stall_deadline_) {  // a checkpoint of the reply's pace
      if (!replyKeepsPace()) return Close();
      setDeadline(std::min(stall_deadline_, rate_checkpoint_));
      return;
    }
    if (discarding_) return giveUpBody();
    Close();
  }

  // Between requests: the connection may stay idle for the idle limit;
  // once the next request's first byte arrives its head is due within the
  // head limit.
  void readRequest() {
    parser_.emplace(method_, target_, request_fields_);
    head_bytes_ = 0;
    waiting_ = true;
    if (buffer_.size() > 0) {  // pipelined: the next head has begun already
      setDeadline(Clock::now() + limits_.HeadTimeout);
      readHead();
      return;
    }
    setDeadline(Clock::now() + limits_.IdleTimeout);
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->Close();
                              self->setDeadline(Clock::now() + self->limits_.HeadTimeout);
                              self->readHead();
                            });
  }

  // Read piece by piece so the whole head can be held to its limit: the
  // parser's own limit counts from the first field it has not consumed.
  void readHead() {
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->head_bytes_ += n;
                            if (self->head_bytes_ > kRequestHeadLimit) {
                              return self->refuse(http::error::header_limit);
                            }
                            if (!ec && !self->parser_->is_header_done()) return self->readHead();
                            self->onHead(ec);
                          });
  }

  void onHead(const error_code& ec) {
    if (ec) return refuse(ec);
    waiting_ = false;
    if (!parser_->is_done()) startBody();
    answer();
  }

  // ---- Request bodies ----------------------------------------------------
  // No answer depends on a body, so none waits for one: the request is
  // answered at once, and its body is then read and dropped only to keep the
  // connection usable for the next request, up to kBodyDiscardLimit and
  // within the head's own deadline. Past either the connection closes once
  // the answer is out, so a client trickling a body holds nothing for long.

  void startBody() {
    body_deadline_ = deadline_;  // counted from the head's first byte
    body_bytes_ = 0;
    const auto declared = parser_->content_length();
    keep_body_ = !(declared && *declared > kBodyDiscardLimit);
  }

  bool bodyPending() const { return parser_ && parser_->is_header_done() && !parser_->is_done(); }

  void discardBody() {
    discarding_ = true;
    setDeadline(body_deadline_);
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->body_bytes_ += n;
                            if (!self->discarding_) {  // given up meanwhile: linger
                              if (ec) return self->Close();
                              return self->drain();
                            }
                            if (ec || self->parser_->BodyBytes() > kBodyDiscardLimit ||
                                self->body_bytes_ > 2 * kBodyDiscardLimit) {
                              return self->endDiscarding();
                            }
                            if (!self->parser_->is_done()) return self->discardBody();
                            self->discarding_ = false;
                            self->afterAnswer();
                          });
  }

  // The answer is out: the connection ends without a reset that could
  // destroy it on its way to the client.
  void endDiscarding() {
    discarding_ = false;
    lingerClose();
  }

  // The deadline passed with a read of the body pending: that read goes on
  // as the lingering close's.
  void giveUpBody() {
    discarding_ = false;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(Clock::now() + kLingerOnClose);
  }

  void refuse(const error_code& ec) {
    waiting_ = false;
    refused_ = true;
    const unsigned status = parser_->RefusalFor(ec);
    if (status == 0 || !socket_.is_open()) return Close();
    refusal_body_ =
        fmt::format("{} {}", status, http::obsolete_reason(static_cast<http::status>(status)));
    respond(responseHead(status, kPlainText), refusal_body_, true);
  }

  void answer() {
    refused_ = false;
    bool head_only = method_ == "HEAD";
    bool keep_alive = parser_->keep_alive() && (!bodyPending() || keep_body_);
    switch (RouteTarget(target_, path_, location_)) {
      case TargetAction::Reject: refuse(http::error::bad_target); return;
      case TargetAction::Redirect:
        answerRedirect(head_only, !keep_alive || server_.ShuttingDown());
        return;
      case TargetAction::Serve: break;
    }

    // Replies that clients have not taken hold the whole budget: this one
    // waits for room rather than grow the process.
    if (server_.Budget().Spent()) return waitForRoom();

    std::optional<base::HttpReply> reply;
    base::ByteBuffer& body = worker_.ReplyBody;
    body.Clear();
    reply_fields_.clear();
    const base::ServedRequest request{method_,
                                      path_,
                                      QueryOf(target_),
                                      request_fields_.IfNoneMatch,
                                      request_fields_.Host,
                                      request_fields_.ForwardedProto,
                                      request_fields_.ForwardedHost,
                                      request_fields_.PreflightMethod,
                                      request_fields_.PreflightHeaders};
    try {
      reply = server_.handler()(request, body, reply_fields_);
    } catch (...) {
      respond(responseHead(500, kPlainText), kServerErrorBody, true);
      return;
    }
    // Decided after the handler, which may take a while: a shutdown that
    // began meanwhile still gets its "Connection: close".
    bool close = !keep_alive || server_.ShuttingDown();
    if (!reply) {
      ResponseHead head = responseHead(404, kPlainText);
      head.Nosniff = true;
      head.Fields = reply_fields_;
      respond(head, head_only ? std::string_view() : kNotFoundBody, close, kNotFoundBody.size());
      return;
    }
    if (reply->Status == 304 || reply->Status == 204) {
      ResponseHead head = responseHead(reply->Status, {});
      head.Fields = reply_fields_;
      respond(head, {}, close);
      return;
    }
    ResponseHead head = responseHead(reply->Status, reply->ContentType);
    head.Fields = reply_fields_;
    if (reply->Source) {
      const std::uint64_t length = reply->Source->Size();
      if (head_only) reply->Source.reset();
      respond(head, head_only ? std::string_view() : body.text(), close, length,
              std::move(reply->Source));
      return;
    }
    respond(head, head_only ? std::string_view() : body.text(), close, body.size());
  }

  void waitForRoom() {
    setDeadline(Clock::now() + limits_.StallTimeout);
    server_.Budget().WhenRoom([self = shared_from_this()] {
      asio::post(self->socket_.get_executor(), [self] {
        if (self->socket_.is_open()) self->answer();
      });
    });
  }

  void answerRedirect(bool head_only, bool close) {
    // A small page with the link, for clients that do not follow redirects.
    redirect_body_.clear();
    if (method_ == "GET" || head_only) {
      redirect_body_.append("<a href=\"");
      appendHtmlEscaped(redirect_body_, location_);
      redirect_body_.append("\">Temporary Redirect</a>.\n\n");
    }
    ResponseHead head = responseHead(307, redirect_body_.empty() ? std::string_view() : kHtml);
    head.Location = location_;
    head.Fields = server_.RedirectFields();
    respond(head, head_only ? std::string_view() : std::string_view(redirect_body_), close,
            redirect_body_.size());
  }

  static void appendHtmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
      switch (c) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&#34;"); break;
        case '\'': out.append("&#39;"); break;
        default: out.push_back(c);
      }
    }
  }

  // ---- Replies ------------------------------------------------------------
  // Writes the head and `body` together, in one send when the socket takes
  // it all. `body` points into this session, at static text or into the
  // worker's reply buffer, which the next request on this loop overwrites:
  // what is left of it after the first send is moved here first, and counts
  // against the server's reply budget. `length` is the Content-Length when
  // it differs from the body sent (HEAD). With a `source`, `body` is the
  // first part of its bytes, and the rest is read from the source as the
  // socket drains, a window at a time, so a client that stops reading holds
  // none of it.
  void respond(ResponseHead head, std::string_view body, bool close,
               std::optional<std::uint64_t> length = std::nullopt,
               std::shared_ptr<const base::BodySource> source = nullptr) {
    close_after_ = close;
    head.ContentLength = length.value_or(body.size());
    if (close) {
      head.Connection = ConnectionField::Close;
    } else if (parser_ && parser_->version() == 10) {
      head.Connection = ConnectionField::KeepAlive;
    }
    WriteHead(head, head_);
    startReply(head.Status);
    error_code ec;
    std::size_t sent = socket_.write_some(
        std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(body)}, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
    } else if (ec) {
      return Close();
    }
    sent_ += sent;
    const std::size_t head_sent = std::min(sent, head_.size());
    const std::string_view head_left = std::string_view(head_).substr(head_sent);
    std::string_view body_left = body.substr(sent - head_sent);
    if (source) {
      // What the socket did not take is read again when it drains.
      source_ = std::move(source);
      source_next_ = body.size() - body_left.size();
      body_left = {};
    } else if (!body_left.empty() && body.data() == worker_.ReplyBody.text().data()) {
      body_.Assign(body_left);
      body_left = body_.text();
      held_ = body_left.size();
      server_.Budget().Take(held_);
    }
    // Sent or moved: the worker's buffer is free for the next request, and
    // keeps no more memory than a connection would.
    worker_.ReplyBody.ReleaseAbove(kKeptBuffer);
    if (head_left.empty() && body_left.empty()) return afterUnsent();
    unsent_.emplace(
        std::array<asio::const_buffer, 2>{asio::buffer(head_left), asio::buffer(body_left)});
    writeSome();
  }

  // Written piece by piece so that each piece the client takes restarts
  // the stall limit.
  void writeSome() {
    setDeadline(replyDeadline());
    socket_.async_write_some(*unsent_, [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->sent_ += n;
      self->unsent_->consume(n);
      if (asio::buffer_size(*self->unsent_) > 0) return self->writeSome();
      self->afterUnsent();
    });
  }

  void afterUnsent() {
    unsent_.reset();
    server_.Budget().Give(std::exchange(held_, 0));
    if (source_) return sendFromSource();
    onWritten();
  }

  // Reads the source into the worker's buffer a window at a time and
  // writes it at once, while the socket takes whole windows; what the
  // socket leaves of a window is dropped and read again later. Nothing of
  // the body stays in memory while the client is slow.
  void sendFromSource() {
    const std::uint64_t size = source_->Size();
    base::ByteBuffer& window = worker_.ReplyBody;
    while (source_next_ < size) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(base::kReplyWindow, size - source_next_));
      const auto bytes = window.Resize(want);
      if (!source_->Read(source_next_, bytes)) return Close();
      error_code ec;
      std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        n = 0;
      } else if (ec) {
        return Close();
      }
      source_next_ += n;
      sent_ += n;
      if (n < want) break;
    }
    window.Clear();
    if (source_next_ == size) {
      source_.reset();
      return onWritten();
    }
    setDeadline(replyDeadline());
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      if (ec) return self->Close();
      self->sendFromSource();
    });
  }

  // A reply must keep moving (the stall limit) and, over each stall period
  // of its life, deliver at least the minimum rate: a client that takes a
  // byte now and then is cut off as surely as one that takes nothing.
  void startReply(unsigned status) {
    replying_ = true;
    status_ = status;
    sent_ = 0;
    sent_at_checkpoint_ = 0;
    rate_checkpoint_ = Clock::now() + limits_.StallTimeout;
  }

  // The answer has ended, whole or cut short: the observer learns what
  // actually went out.
  void endReply() {
    replying_ = false;
    if (!server_.OnAnswered()) return;
    const bool head_only = method_ == "HEAD";
    const std::uint64_t body_bytes = sent_ > head_.size() && !head_only ? sent_ - head_.size() : 0;
    server_.OnAnswered()(base::AnsweredRequest{
        method_, refused_ ? std::string_view() : path_, status_, body_bytes, peer_, target_,
        parser_ ? parser_->version() : 11, request_fields_.Referer, request_fields_.UserAgent});
  }

  Clock::time_point replyDeadline() {
    stall_deadline_ = Clock::now() + limits_.StallTimeout;
    return std::min(stall_deadline_, rate_checkpoint_);
  }

  // At a checkpoint: whether the reply may go on, and when it is due next.
  bool replyKeepsPace() {
    const auto period = std::chrono::duration<double>(limits_.StallTimeout).count();
    const double least = static_cast<double>(limits_.MinReplyRate) * period;
    if (static_cast<double>(sent_ - sent_at_checkpoint_) < least) return false;
    sent_at_checkpoint_ = sent_;
    rate_checkpoint_ += limits_.StallTimeout;
    return true;
  }

  void onWritten() {
    endReply();
    releaseLargeBuffers();
    afterAnswer();
  }

  void afterAnswer() {
    if (close_after_ || server_.ShuttingDown()) {
      lingerClose();
      return;
    }
    if (bodyPending()) return discardBody();
    readRequest();
  }

  // A connection that served one large tile and then waits keeps only a
  // small buffer: a thousand such connections must not hold gigabytes.
  void releaseLargeBuffers() {
    body_.ReleaseAbove(kKeptBuffer);
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  }

  void lingerClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(Clock::now() + kLingerOnClose);
    lingered_ = 0;
    drain();
  }

  // Reads on for a moment, but no further than a body may go: a client
  // pouring a body in gets the close, not a drain.
  void drain() {
    socket_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kBodyDiscardLimit) {
                                self->Close();
                              } else {
                                self->drain();
                              }
                            });
  }

  Server& server_;
  Worker& worker_;
  const ConnectionLimits& limits_;
  tcp::socket socket_;
  asio::steady_timer deadline_timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::size_t head_bytes_ = 0;  // of the request being read, as the parser took them
  // Reused from request to request, so their capacity stays.
  std::string method_;
  std::string target_;
  std::string path_;
  std::string location_;
  std::string redirect_body_;
  std::string refusal_body_;
  std::string head_;
  std::string peer_;  // the client's address, for the access log
  RequestFields request_fields_;
  std::string reply_fields_;  // the handler's extra header lines
  // What was left of a reply body in the worker's buffer after the first
  // send. Its memory stays from reply to reply up to kKeptBuffer: handing it
  // back to the system between requests and faulting it in again for the
  // next tile once cost more than everything else a request does.
  base::ByteBuffer body_;
  std::optional<beast::buffers_suffix<std::array<asio::const_buffer, 2>>> unsent_;
  std::array<char, 512> discard_{};
  std::uint64_t lingered_ = 0;  // bytes read while closing
  std::list<Session*>::iterator position_;
  bool registered_ = false;
  bool waiting_ = false;  // a read for the next request is pending
  bool close_after_ = false;
  // The body of the request just answered, while it is read and dropped.
  Clock::time_point body_deadline_;
  std::size_t body_bytes_ = 0;  // as read from the socket, framing included
  bool keep_body_ = false;      // its declared length, if any, is within the limit
  // The reply being sent: its source, its pace, and what it holds of the
  // reply budget.
  std::shared_ptr<const base::BodySource> source_;
  std::uint64_t source_next_ = 0;  // the next byte of the source to send
  std::size_t held_ = 0;           // of the budget, for body_
  bool replying_ = false;
  bool refused_ = false;  // the request was not understood
  unsigned status_ = 0;
  std::uint64_t sent_ = 0;  // bytes of this reply written, head included
  std::uint64_t sent_at_checkpoint_ = 0;
  Clock::time_point rate_checkpoint_;
  Clock::time_point stall_deadline_;
  bool discarding_ = false;
};

void Server::acceptNext() {
  if (ShuttingDown()) return acceptEnded();
  Worker& target = *workers_[next_worker_];
  next_worker_ = (next_worker_ + 1) % workers_.size();
  acceptor_->async_accept(target.Ctx, [this, &target](error_code ec, tcp::socket socket) {
    if (ShuttingDown() || ec == asio::error::operation_aborted) return acceptEnded();
    if (ec) return retryAccept(ec);
    retry_delay_ = std::chrono::milliseconds(0);
    platform::KeepSocketFromChildren(socket.native_handle());
    auto session = std::make_shared<Worker::Session>(*this, target, std::move(socket));
    // Moved, not copied: the last reference must drop on the session's own
    // thread, since its destructor unlinks it from that worker's list.
    asio::post(target.Ctx, [session = std::move(session)] { session->Start(); });
    if (belowCap()) acceptNext();
  });
}

// Out of descriptors or memory for a moment, or any other failure: wait
// and try again, backing off, as the connections in progress free what
// they hold. A server that stopped accepting for good would look alive to
// the tunnel while answering nobody.
void Server::retryAccept(const error_code& ec) {
  if (retry_delay_.count() == 0 && on_error_) on_error_(errorFrom("accept", ec));
  retry_delay_ = std::min(std::max(retry_delay_ * 2, std::chrono::milliseconds(5)),
                          std::chrono::milliseconds(1000));
  retry_timer_->expires_after(retry_delay_);
  retry_timer_->async_wait([this](error_code wait_ec) {
    if (wait_ec) return acceptEnded();
    acceptNext();
  });
}

base::Status Server::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard guard(shutdown_mu_);
  if (shut_down_) return base::Ok();
  shut_down_ = true;
  shutting_down_.store(true, std::memory_order_release);

  if (!workers_.empty() && workers_[0]->Thread.joinable()) {
    asio::post(workers_[0]->Ctx, [this] {
      error_code ec;
      acceptor_->close(ec);
      retry_timer_->cancel();
      bool paused;
      {
        std::lock_guard lock(live_mu_);
        paused = accept_paused_;
      }
      if (paused) acceptEnded();
    });
    for (auto& worker : workers_) {
      Worker* w = worker.get();
      asio::post(w->Ctx, [w] {
        // Closing may unlink a session only once its handlers have run, so
        // iterating the list here is safe.
        for (Worker::Session* s : w->Sessions) s->OnServerShutdown();
      });
    }
  }

  bool drained;
  {
    std::unique_lock lock(live_mu_);
    drained = live_cv_.wait_for(lock, grace, [this] { return live_ == 0 && !accepting_; });
  }
  for (auto& worker : workers_) worker->Ctx.stop();
  for (auto& worker : workers_) {
    if (worker->Thread.joinable()) worker->Thread.join();
  }
  // Destroying the loops destroys the connections still open, closing them;
  // those waiting for room in the budget first.
  budget_.DropWaiting();
  acceptor_.reset();
  retry_timer_.reset();
  workers_.clear();
  if (!drained) return base::Fail("关闭本地服务超时，仍有连接未结束");
  return base::Ok();
}

}  // namespace

class LocalServer::Impl : public Server {
 public:
  using Server::Server;
};

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() = default;

base::Result<std::unique_ptr<LocalServer>> LocalServer::Listen(std::string_view addr,
                                                               base::HttpHandler handler,
                                                               LocalServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  if (auto bound = impl->Bind(addr); !bound) {
    return base::WrapError(bound, "本地服务监听 {} 失败", addr);
  }
  impl->Run();
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

std::uint16_t LocalServer::Port() const { return impl_->Port(); }

base::Status LocalServer::Shutdown(std::chrono::milliseconds grace) {
  return impl_->Shutdown(grace);
}

base::Status Serve(std::string_view addr, base::HttpHandler handler, const base::StopSignal& stop,
                   ServeOptions options) {
  LocalServerOptions server_options;
  server_options.Threads = options.Threads;
  server_options.OnError = std::move(options.OnError);
  server_options.OnAnswered = std::move(options.OnAnswered);
  server_options.RedirectFields = std::move(options.RedirectFields);
  auto server = LocalServer::Listen(addr, std::move(handler), std::move(server_options));
  if (!server) return base::Propagate(server);
  if (options.OnListening) options.OnListening((*server)->Port());
  stop.Wait();
  return (*server)->Shutdown(options.Grace);
}

}  // namespace orlenta::http
