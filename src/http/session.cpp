#include "http/session.h"

#include <algorithm>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/request_target.h"
#include "http/server_internal.h"

namespace orlenta::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = Session::Clock;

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

ResponseHead responseHead(unsigned status, std::string_view content_type) {
  ResponseHead head;
  head.Status = status;
  head.ContentType = content_type;
  return head;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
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

}  // namespace

Session::Session(Server& server, Worker& worker, tcp::socket socket)
    : server_(server),
      worker_(worker),
      limits_(server.limits()),
      socket_(std::move(socket)),
      deadline_timer_(worker.Ctx) {
  server_.SessionOpened();
}

Session::~Session() {
  server_.Budget().Give(held_);
  if (registered_) worker_.Sessions.erase(position_);
  server_.SessionClosed();
}

// ---- Reading a request ------------------------------------------------------

void Session::Start() {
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

// Between requests: the connection may stay idle for the idle limit; once
// the next request's first byte arrives its head is due within the head
// limit.
void Session::readRequest() {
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
void Session::readHead() {
  bhttp::async_read_some(socket_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t n) {
                           self->head_bytes_ += n;
                           if (self->head_bytes_ > kRequestHeadLimit) {
                             return self->refuse(bhttp::error::header_limit);
                           }
                           if (!ec && !self->parser_->is_header_done()) return self->readHead();
                           self->onHead(ec);
                         });
}

void Session::onHead(const error_code& ec) {
  if (ec) return refuse(ec);
  waiting_ = false;
  if (!parser_->is_done()) startBody();
  answer();
}

// ---- Answering --------------------------------------------------------------

void Session::answer() {
  refused_ = false;
  bool head_only = method_ == "HEAD";
  bool keep_alive = parser_->keep_alive() && (!bodyPending() || keep_body_);
  switch (RouteTarget(target_, path_, location_)) {
    case TargetAction::Reject: refuse(bhttp::error::bad_target); return;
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
    server_.OnError("处理请求时出错", std::current_exception());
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

void Session::refuse(const error_code& ec) {
  waiting_ = false;
  refused_ = true;
  const unsigned status = parser_->RefusalFor(ec);
  if (status == 0 || !socket_.is_open()) return Close();
  refusal_body_ =
      fmt::format("{} {}", status, bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  respond(responseHead(status, kPlainText), refusal_body_, true);
}

void Session::waitForRoom() {
  setDeadline(Clock::now() + limits_.StallTimeout);
  server_.Budget().WhenRoom([self = shared_from_this()] {
    asio::post(self->socket_.get_executor(), [self] {
      if (self->socket_.is_open()) self->answer();
    });
  });
}

void Session::answerRedirect(bool head_only, bool close) {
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

// ---- Writing the reply ------------------------------------------------------

// Writes the head and `body` together, in one send when the socket takes it
// all. `body` points into this session, at static text or into the worker's
// reply buffer, which the next request on this loop overwrites: what is left
// of it after the first send is moved here first, and counts against the
// server's reply budget. `length` is the Content-Length when it differs from
// the body sent (HEAD). With a `source`, `body` is the first part of its
// bytes, and the rest is read from the source as the socket drains, a window
// at a time, so a client that stops reading holds none of it.
void Session::respond(ResponseHead head, std::string_view body, bool close,
                      std::optional<std::uint64_t> length,
                      std::shared_ptr<const base::BodySource> source) {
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

// Written piece by piece so that each piece the client takes restarts the
// stall limit.
void Session::writeSome() {
  setDeadline(replyDeadline());
  socket_.async_write_some(*unsent_, [self = shared_from_this()](error_code ec, std::size_t n) {
    if (ec) return self->Close();
    self->sent_ += n;
    self->unsent_->consume(n);
    if (asio::buffer_size(*self->unsent_) > 0) return self->writeSome();
    self->afterUnsent();
  });
}

void Session::afterUnsent() {
  unsent_.reset();
  server_.Budget().Give(std::exchange(held_, 0));
  if (source_) return sendFromSource();
  onWritten();
}

// Reads the source into the worker's buffer a window at a time and writes
// it at once, while the socket takes whole windows; what the socket leaves
// of a window is dropped and read again later. Nothing of the body stays in
// memory while the client is slow.
void Session::sendFromSource() {
  const std::uint64_t size = source_->Size();
  base::ByteBuffer& window = worker_.ReplyBody;
  while (source_next_ < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(base::kReplyWindow, size - source_next_));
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

// A reply must keep moving (the stall limit) and, over each stall period of
// its life, deliver at least the minimum rate: a client that takes a byte
// now and then is cut off as surely as one that takes nothing.
void Session::startReply(unsigned status) {
  replying_ = true;
  status_ = status;
  sent_ = 0;
  sent_at_checkpoint_ = 0;
  paced_ = false;
}

// The pace is counted from the reply's first wait for the socket, which
// follows its first send at once; nearly every reply goes out in that send
// and never reads the clock.
Clock::time_point Session::replyDeadline() {
  const Clock::time_point now = Clock::now();
  if (!paced_) {
    rate_checkpoint_ = now + limits_.StallTimeout;
    paced_ = true;
  }
  stall_deadline_ = now + limits_.StallTimeout;
  return std::min(stall_deadline_, rate_checkpoint_);
}

// At a checkpoint: whether the reply may go on, and when it is due next.
bool Session::replyKeepsPace() {
  const auto period = std::chrono::duration<double>(limits_.StallTimeout).count();
  const double least = static_cast<double>(limits_.MinReplyRate) * period;
  if (static_cast<double>(sent_ - sent_at_checkpoint_) < least) return false;
  sent_at_checkpoint_ = sent_;
  rate_checkpoint_ += limits_.StallTimeout;
  return true;
}

// The answer has ended, whole or cut short: the observer learns what
// actually went out.
void Session::endReply() {
  replying_ = false;
  if (!server_.OnAnswered()) return;
  const bool head_only = method_ == "HEAD";
  const std::uint64_t body_bytes = sent_ > head_.size() && !head_only ? sent_ - head_.size() : 0;
  server_.OnAnswered()(base::AnsweredRequest{
      method_, refused_ ? std::string_view() : path_, status_, body_bytes, peer_, target_,
      parser_ ? parser_->version() : 11, request_fields_.Referer, request_fields_.UserAgent});
}

void Session::onWritten() {
  endReply();
  releaseLargeBuffers();
  afterAnswer();
}

void Session::afterAnswer() {
  if (close_after_ || server_.ShuttingDown()) {
    lingerClose();
    return;
  }
  if (bodyPending()) return discardBody();
  readRequest();
}

// A connection that served one large tile and then waits keeps only a small
// buffer: a thousand such connections must not hold gigabytes.
void Session::releaseLargeBuffers() {
  body_.ReleaseAbove(kKeptBuffer);
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
}

// ---- Discarding the request's body, after the answer ------------------------
// No answer depends on a body, so none waits for one: the request is
// answered at once, and its body is then read and dropped only to keep the
// connection usable for the next request, up to kBodyDiscardLimit and within
// the head's own deadline. Past either the connection closes once the answer
// is out, so a client trickling a body holds nothing for long.

// Called when the head is complete, before the answer.
void Session::startBody() {
  body_deadline_ = deadline_;  // counted from the head's first byte
  body_bytes_ = 0;
  const auto declared = parser_->content_length();
  keep_body_ = !(declared && *declared > kBodyDiscardLimit);
}

bool Session::bodyPending() const {
  return parser_ && parser_->is_header_done() && !parser_->is_done();
}

void Session::discardBody() {
  discarding_ = true;
  setDeadline(body_deadline_);
  bhttp::async_read_some(socket_, buffer_, *parser_,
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

// The answer is out: the connection ends without a reset that could destroy
// it on its way to the client.
void Session::endDiscarding() {
  discarding_ = false;
  lingerClose();
}

// The deadline passed with a read of the body pending: that read goes on as
// the lingering close's.
void Session::giveUpBody() {
  discarding_ = false;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(Clock::now() + kLingerOnClose);
}

// ---- Closing ----------------------------------------------------------------

void Session::OnServerShutdown() {
  if (waiting_ && buffer_.size() == 0 && !parser_->got_some()) Close();
}

void Session::Close() {
  if (replying_) endReply();  // cut short
  if (!socket_.is_open()) return;
  error_code ec;
  deadline_timer_.cancel();
  // Cancelled before the close, which on its own does not always end an
  // overlapped write stalled in a full socket (under wine it does not), and
  // the server's shutdown waits for every pending operation to end.
  socket_.cancel(ec);
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Session::lingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(Clock::now() + kLingerOnClose);
  lingered_ = 0;
  drain();
}

// Reads on for a moment, but no further than a body may go: a client
// pouring a body in gets the close, not a drain.
void Session::drain() {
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

// ---- The deadline -----------------------------------------------------------
// One timer serves every state's deadline in turn (the head, the next
// request, room in the budget, the reply's progress and pace, the body, the
// lingering close): a session is in one state at a time, so it has one
// deadline at a time, and one timer keeps one entry in the loop's timer
// queue instead of one per purpose. Moving the deadline later costs no timer
// operation: the pending wait fires at the old time and waits again. Moving
// it earlier re-arms the timer; the wait it cancels comes back with a stale
// generation and does nothing.

void Session::setDeadline(Clock::time_point when) {
  deadline_ = when;
  if (timer_armed_ && deadline_timer_.expiry() <= when) return;
  deadline_timer_.expires_at(when);  // a pending wait ends; its generation is stale
  armTimer();
}

void Session::armTimer() {
  timer_armed_ = true;
  deadline_timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](
                                 error_code) { self->onTimer(generation); });
}

// What a passed deadline means depends on the state: a reply that is still
// moving only reached a checkpoint of its pace; a body being discarded is
// given up and the connection lingers; anything else closes.
void Session::onTimer(std::uint64_t generation) {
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

}  // namespace orlenta::http
