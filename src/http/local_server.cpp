#include "http/local_server.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "base/open_file_limit.h"
#include "http/server_internal.h"
#include "http/session.h"
#include "platform/listen_socket.h"
#include "platform/process.h"

namespace orlenta::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

std::string formatEndpoint(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

Server::Server(base::HttpHandler handler, LocalServerOptions options)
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

base::Status Server::Bind(std::string_view addr) {
  auto endpoint = resolveListenAddress(addr);
  if (!endpoint) return base::Propagate(endpoint);
  std::string where = fmt::format("listen tcp {}", formatEndpoint(*endpoint));
  error_code ec;
  acceptor_->open(endpoint->protocol(), ec);
  if (ec) return std::unexpected(errorFrom(where + ": socket", ec));
  platform::KeepSocketFromChildren(acceptor_->native_handle());
  if (auto prepared = platform::PrepareToListen(acceptor_->native_handle()); !prepared) {
    return std::unexpected(base::Error::FromErrno(where + ": setsockopt", prepared.error()));
  }
  acceptor_->bind(*endpoint, ec);
  // In the words Linux has for it on every system, since the user has to
  // learn that another program holds the port.
  if (ec && ec.category() == asio::error::get_system_category() &&
      platform::AddressInUse(ec.value())) {
    return base::Failf("{}: bind: Address already in use", where);
  }
  if (ec) return std::unexpected(errorFrom(where + ": bind", ec));
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(errorFrom(where + ": listen", ec));
  port_ = acceptor_->local_endpoint(ec).port();
  return base::Ok();
}

void Server::Run() {
  {
    std::lock_guard lock(live_mu_);
    accepting_ = true;
  }
  asio::post(workers_[0]->Ctx, [this] { acceptNext(); });
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    w->Thread = std::thread([this, w] {
      while (true) {
        try {
          w->Ctx.run();
          return;
        } catch (...) {
          // Something escaped a completion handler; the others are served on.
          OnError("服务线程出错", std::current_exception());
        }
      }
    });
  }
}

void Server::SessionOpened() {
  std::lock_guard lock(live_mu_);
  ++live_;
}

void Server::SessionClosed() {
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

void Server::acceptNext() {
  if (ShuttingDown()) return acceptEnded();
  Worker& target = *workers_[next_worker_];
  next_worker_ = (next_worker_ + 1) % workers_.size();
  acceptor_->async_accept(target.Ctx, [this, &target](error_code ec, tcp::socket socket) {
    if (ShuttingDown() || ec == asio::error::operation_aborted) return acceptEnded();
    if (ec) return retryAccept(ec);
    retry_delay_ = std::chrono::milliseconds(0);
    platform::KeepSocketFromChildren(socket.native_handle());
    auto session = std::make_shared<Session>(*this, target, std::move(socket));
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
  if (retry_delay_.count() == 0) OnError(errorFrom("accept", ec));
  retry_delay_ = std::min(std::max(retry_delay_ * 2, std::chrono::milliseconds(5)),
                          std::chrono::milliseconds(1000));
  retry_timer_->expires_after(retry_delay_);
  retry_timer_->async_wait([this](error_code wait_ec) {
    if (wait_ec) return acceptEnded();
    acceptNext();
  });
}

void Server::OnError(const base::Error& error) const {
  if (on_error_) on_error_(error);
}

void Server::OnError(std::string_view context, std::exception_ptr caught) const {
  std::string what = "未知异常";
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {  // nothing more to say than "未知异常"
  }
  OnError(base::Error(fmt::format("{}：{}", context, what)));
}

// True when accepting goes on; false when the cap is reached and the last
// connection to end will resume it.
bool Server::belowCap() {
  std::lock_guard lock(live_mu_);
  accept_paused_ = live_ >= max_connections_;
  return !accept_paused_;
}

bool Server::AcceptingPaused() const {
  std::lock_guard lock(live_mu_);
  return accept_paused_;
}

void Server::acceptEnded() {
  {
    std::lock_guard lock(live_mu_);
    accepting_ = false;
    accept_paused_ = false;
  }
  live_cv_.notify_all();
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
        for (Session* s : w->Sessions) s->OnServerShutdown();
      });
    }
  }

  bool drained;
  {
    std::unique_lock lock(live_mu_);
    drained = live_cv_.wait_for(lock, grace, [this] { return live_ == 0 && !accepting_; });
  }
  if (!drained) closeEverySession();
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

// Past the grace, each connection still open is cut on its own loop, and
// the loops run on until what was pending on those sockets has ended.
// Destroying a loop with a socket operation still pending is no way to cut
// it: Windows then waits for that operation, and a write stalled in a full
// socket may never end.
void Server::closeEverySession() {
  if (workers_.empty() || !workers_[0]->Thread.joinable()) return;
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    asio::post(w->Ctx, [w] {
      // Close unlinks nothing: a session leaves the list only once its
      // handlers have run, after this one.
      for (Session* s : w->Sessions) s->Close();
    });
  }
  // A reply waiting for room in the budget holds its session there, with
  // nothing pending on its socket; it is dropped once the loops have ended.
  std::unique_lock lock(live_mu_);
  live_cv_.wait(lock, [this] { return live_ <= budget_.Waiting() && !accepting_; });
}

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

std::size_t LocalServer::RepliesWaitingForRoom() const { return impl_->RepliesWaitingForRoom(); }

bool LocalServer::AcceptingPaused() const { return impl_->AcceptingPaused(); }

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
