// What lies behind LocalServer: the event loops (`Worker`) and the server
// that accepts connections, spreads them over the loops and shuts them down
// (`Server`). Each connection is a `Session` (session.h), which reads its
// settings, budget and handler from the server here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/byte_buffer.h"
#include "base/error.h"
#include "base/http_reply.h"
#include "http/local_server.h"
#include "http/reply_budget.h"

namespace orlenta::http {

class Session;

// One event loop and its thread, with the connections it serves.
struct Worker {
  // Touched only on this worker's thread (or after it has ended). Declared
  // before `Ctx` so sessions destroyed with the context can still unlink.
  std::list<Session*> Sessions;
  // Where the handler writes each reply body. Nearly every reply leaves in
  // the one send that follows, so one buffer that stays in the processor's
  // cache serves all the connections of this loop; a reply that does not
  // go out whole moves what is left into its connection's own buffer.
  base::ByteBuffer ReplyBody;
  boost::asio::io_context Ctx{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work{Ctx.get_executor()};
  std::thread Thread;
};

class Server {
 public:
  Server(base::HttpHandler handler, LocalServerOptions options);
  ~Server() { Shutdown(std::chrono::milliseconds(0)); }

  base::Status Bind(std::string_view addr);
  void Run();
  std::uint16_t Port() const { return port_; }
  base::Status Shutdown(std::chrono::milliseconds grace);
  std::size_t RepliesWaitingForRoom() const { return budget_.Waiting(); }
  bool AcceptingPaused() const;

  // What the sessions share, read on their own threads.
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  const base::HttpHandler& handler() const { return handler_; }
  ReplyBudget& Budget() { return budget_; }
  const base::AnswerObserver& OnAnswered() const { return on_answered_; }
  const std::string& RedirectFields() const { return redirect_fields_; }
  const ConnectionLimits& limits() const { return limits_; }

  void SessionOpened();
  void SessionClosed();

  // The one way the server reports a failure of its own: through the
  // options' OnError, on the thread that met it.
  void OnError(const base::Error& error) const;
  // Reports the exception being handled (call it inside a catch), after
  // `context`, which says what threw.
  void OnError(std::string_view context, std::exception_ptr caught) const;

 private:
  void acceptNext();
  void retryAccept(const boost::system::error_code& ec);
  bool belowCap();
  void acceptEnded();
  void closeEverySession();

  base::HttpHandler handler_;
  std::function<void(const base::Error&)> on_error_;
  const base::AnswerObserver on_answered_;
  const std::string redirect_fields_;
  const ConnectionLimits limits_;
  const std::size_t max_connections_;
  ReplyBudget budget_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // On workers_[0]; destroyed before the workers.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> retry_timer_;
  // Used on workers_[0] only; 0 outside a run of failures.
  std::chrono::milliseconds retry_delay_{0};
  std::size_t next_worker_ = 0;  // used on workers_[0] only
  std::uint16_t port_ = 0;
  std::atomic<bool> shutting_down_{false};
  std::mutex shutdown_mu_;  // serialises Shutdown calls
  bool shut_down_ = false;  // guarded by shutdown_mu_

  mutable std::mutex live_mu_;  // guards live_, accepting_, accept_paused_
  std::condition_variable live_cv_;
  std::size_t live_ = 0;
  bool accepting_ = false;      // an accept, a retry or a pause is outstanding
  bool accept_paused_ = false;  // at the cap, with no accept outstanding
};

}  // namespace orlenta::http
