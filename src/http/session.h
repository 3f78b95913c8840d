// One client connection of the local server, from its accept to its close.
//
// A session is always in one of these states, and the state owns the
// connection's one deadline:
//
//   waiting      for the first byte of the next request    idle limit (the first
//                                                          request: head limit)
//   reading      a request head                            head limit, from the
//                                                          head's first byte
//   answering    the handler runs, or the answer waits      stall limit
//                for room in the reply budget
//   writing      the reply: its first send straight from   stall limit and the
//                the answer, the rest as the socket drains  minimum rate
//   discarding   the request's body, after the answer       the head's own deadline
//   lingering    sending side shut, reading on what the     500 ms
//                client still sends
//   closed
//
// waiting → reading on the first byte (a pipelined head has begun
// already). reading → answering once the head is complete; a malformed
// head is answered with a refusal and the connection then closes.
// answering → writing with the reply. writing → discarding while a body is
// still arriving, → lingering when the connection is to close, → waiting
// otherwise. discarding → waiting once the body is read, → lingering past
// its bounds. Any state → closed on a socket error or a passed deadline;
// waiting → closed when the server shuts down.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/byte_buffer.h"
#include "base/http_reply.h"
#include "http/request_parser.h"
#include "http/response_head.h"

namespace orlenta::http {

struct ConnectionLimits;
class Server;
struct Worker;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(Server& server, Worker& worker, boost::asio::ip::tcp::socket socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs on the worker's thread.
  void Start();
  // The server is shutting down: a connection waiting for its next request
  // closes now; one in the middle of a request closes after answering it.
  void OnServerShutdown();
  // Ends the connection at once, and with it a reply cut short.
  void Close();

 private:
  using error_code = boost::system::error_code;

  // ---- Reading a request ----
  void readRequest();
  void readHead();
  void onHead(const error_code& ec);

  // ---- Answering ----
  void answer();
  void refuse(const error_code& ec);
  void waitForRoom();
  void answerRedirect(bool head_only, bool close);

  // ---- Writing the reply ----
  void respond(ResponseHead head, std::string_view body, bool close,
               std::optional<std::uint64_t> length = std::nullopt,
               std::shared_ptr<const base::BodySource> source = nullptr);
  void writeSome();
  void afterUnsent();
  void sendFromSource();
  void startReply(unsigned status);
  Clock::time_point replyDeadline();
  bool replyKeepsPace();
  void endReply();
  void onWritten();
  void afterAnswer();
  void releaseLargeBuffers();

  // ---- Discarding the request's body, after the answer ----
  void startBody();
  bool bodyPending() const;
  void discardBody();
  void endDiscarding();
  void giveUpBody();

  // ---- Closing ----
  void lingerClose();
  void drain();

  // ---- The deadline ----
  void setDeadline(Clock::time_point when);
  void armTimer();
  void onTimer(std::uint64_t generation);

  // The connection.
  Server& server_;
  Worker& worker_;
  const ConnectionLimits& limits_;
  boost::asio::ip::tcp::socket socket_;
  std::list<Session*>::iterator position_;  // in worker_.Sessions
  bool registered_ = false;
  std::string peer_;  // the client's address, for the access log

  // The deadline of the state the session is in, and the one timer that
  // serves every state's deadline in turn (see setDeadline).
  boost::asio::steady_timer deadline_timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;

  // The request being read. The strings are reused from request to
  // request, so their capacity stays.
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::size_t head_bytes_ = 0;  // of the request being read, as the parser took them
  std::string method_;
  std::string target_;
  std::string path_;
  RequestFields request_fields_;
  bool waiting_ = false;  // a read for the next request is pending

  // The answer.
  std::string location_;
  std::string redirect_body_;
  std::string refusal_body_;
  std::string reply_fields_;  // the handler's extra header lines
  bool refused_ = false;      // the request was not understood
  bool close_after_ = false;

  // The reply being written: its head, what the socket has not taken, its
  // source, its pace, and what it holds of the reply budget.
  std::string head_;
  // What was left of a reply body in the worker's buffer after the first
  // send. Its memory stays from reply to reply up to kKeptBuffer: handing it
  // back to the system between requests and faulting it in again for the
  // next tile once cost more than everything else a request does.
  base::ByteBuffer body_;
  std::optional<boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>>> unsent_;
  std::shared_ptr<const base::BodySource> source_;
  std::uint64_t source_next_ = 0;  // the next byte of the source to send
  std::size_t held_ = 0;           // of the budget, for body_
  bool replying_ = false;
  unsigned status_ = 0;
  std::uint64_t sent_ = 0;  // bytes of this reply written, head included
  std::uint64_t sent_at_checkpoint_ = 0;
  bool paced_ = false;  // rate_checkpoint_ is set: the reply has waited for the socket
  Clock::time_point rate_checkpoint_;
  Clock::time_point stall_deadline_;

  // The body of the request just answered, while it is read and dropped.
  Clock::time_point body_deadline_;
  std::size_t body_bytes_ = 0;  // as read from the socket, framing included
  bool keep_body_ = false;      // its declared length, if any, is within the limit
  bool discarding_ = false;

  // Closing.
  std::array<char, 512> discard_{};
  std::uint64_t lingered_ = 0;  // bytes read while closing
};

}  // namespace orlenta::http
