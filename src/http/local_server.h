// The local HTTP server that answers tile requests: HTTP/1.1 with
// keep-alive, one event loop per core, and a graceful shutdown with a
// deadline. It faces the internet through the tunnel, so every client gets
// a bounded share: time limits on heads, idle connections and stalled
// transfers, a bounded request head, strict message framing, a cap on
// connections below the open-file limit, and no large buffer kept by an
// idle connection.
//
// Every request path is canonicalised first: a path with "." or ".."
// segments or doubled slashes is redirected (307) to its clean form, so the
// handler only ever sees canonical, percent-decoded paths. A handler that
// answers nothing produces the standard 404 reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_reply.h"
#include "base/stop_signal.h"

namespace orlenta::http {

inline constexpr std::chrono::milliseconds kShutdownGrace = std::chrono::seconds(3);

// What one connection may take. Tests shorten the times.
struct ConnectionLimits {
  // A request head must be complete this long after its first byte (after
  // the connection opened, for its first request).
  std::chrono::milliseconds HeadTimeout = std::chrono::seconds(30);
  // A connection waiting for its next request closes after this long;
  // longer than the tunnel's own keep-alive towards its origin (90 s), so
  // the tunnel never sends on a connection that is being closed.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);
  // A reply that moves no byte for this long ends the connection; so does
  // one that delivers less than MinReplyRate over any such period of its
  // life, counted from its start.
  std::chrono::milliseconds StallTimeout = std::chrono::seconds(60);
  std::uint64_t MinReplyRate = 1024;  // bytes a second
  // Bytes that replies may hold while their clients have not taken them,
  // over all connections; at the limit new replies wait for room. Large
  // bodies given as a source hold nothing.
  std::size_t ReplyMemory = 256 << 20;
  // Open connections at most; at the cap the server stops accepting until
  // one ends. 0: the open-file limit less a reserve for the stores,
  // downloads and the child process.
  std::size_t MaxConnections = 0;
};

struct LocalServerOptions {
  unsigned Threads = 0;  // event loops; 0 means one per core the process may run on
  // Called on a server thread, several at once: when accepting a connection
  // fails, once for each run of failures (accepting is retried with a
  // growing pause, up to a second, and only the server's shutdown ends it);
  // when a handler throws ("处理请求时出错：<what>"; the client gets a 500
  // and the connection closes); when anything else throws on a server
  // thread ("服务线程出错：<what>"; the loop goes on).
  std::function<void(const base::Error&)> OnError;
  // Told of every answer once it has ended, with what it actually sent.
  base::AnswerObserver OnAnswered;
  // Header lines (each ending in CRLF) of the redirects the server sends by
  // itself, so that a browser may follow them as it may read the answers.
  std::string RedirectFields;
  ConnectionLimits Limits;
};

class LocalServer {
 public:
  // Binds `addr` ("host:port"; "localhost" binds the loopback address only,
  // an empty host every address, port 0 any free port) and starts serving.
  // Failure: "本地服务监听 <addr> 失败：<cause>".
  static base::Result<std::unique_ptr<LocalServer>> Listen(std::string_view addr,
                                                           base::HttpHandler handler,
                                                           LocalServerOptions options = {});

  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  // Shuts down without grace if Shutdown was not called.
  ~LocalServer();

  // The port actually bound (useful when the address asked for port 0).
  std::uint16_t Port() const;

  // What the limits hold back now: replies waiting for the reply memory to
  // have room, and whether accepting is paused at the connection cap. What
  // the server does not do shows here, where no client could see it.
  std::size_t RepliesWaitingForRoom() const;
  bool AcceptingPaused() const;

  // Stops accepting, closes idle connections, lets requests in progress
  // finish, and closes whatever is still open once `grace` has passed (then
  // fails). Returns when every server thread has ended; a handler that never
  // returns therefore delays it. Later calls do nothing.
  base::Status Shutdown(std::chrono::milliseconds grace = kShutdownGrace);

 private:
  class Impl;  // the accept loop and its workers; defined in the implementation

  explicit LocalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ServeOptions {
  unsigned Threads = 0;
  std::chrono::milliseconds Grace = kShutdownGrace;
  // Called with the bound port once the server listens.
  std::function<void(std::uint16_t port)> OnListening;
  std::function<void(const base::Error&)> OnError;  // as in LocalServerOptions
  base::AnswerObserver OnAnswered;                  // as in LocalServerOptions
  std::string RedirectFields;                       // as in LocalServerOptions
};

// Runs a server on `addr` until `stop` is raised, then shuts it down
// gracefully. Fails when listening fails or the shutdown runs out of time.
base::Status Serve(std::string_view addr, base::HttpHandler handler, const base::StopSignal& stop,
                   ServeOptions options = {});

}  // namespace orlenta::http
