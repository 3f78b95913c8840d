// A tiny HTTP/1.1 server on 127.0.0.1 for tests: it stands in for remote tile
// servers, release hosts and mirrors. Every request goes to one handler
// function; each connection is served on its own thread with keep-alive, so
// the server also shows whether a client reused its connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/stop_signal.h"

namespace orlenta::testing {

struct TestRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t connection = 0;  // which connection carried it, counted from 1

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent with chunked transfer coding, so no length is declared.
  bool chunked = false;
  // The body goes out in pieces of this size with this pause between them.
  std::size_t piece_size = 16 * 1024;
  std::chrono::milliseconds piece_delay{0};
  // Pause before the status line (a server slow to answer).
  std::chrono::milliseconds head_delay{0};
  // Close the connection after this response.
  bool close = false;
  // Close the connection without answering at all.
  bool drop = false;
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class TestConnection;

class TestHttpServer {
 public:
  // Listens on 127.0.0.1 with a port chosen by the system and serves at once.
  explicit TestHttpServer(TestHandler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  std::size_t requests() const noexcept { return requests_.load(); }
  std::size_t connections() const noexcept { return connections_.load(); }
  std::vector<TestRequest> received() const;

  // Raised when the server stops: handlers that stall wait on it so that
  // stopping never hangs.
  const base::StopSignal& stopping() const noexcept { return stopping_; }

  // Stops accepting, cuts open connections and joins every thread.
  void Stop();

 private:
  struct Listener;  // the accepting socket and what drives it

  void AcceptLoop();
  void Serve(TestConnection& connection, std::size_t id);

  TestHandler handler_;
  std::unique_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> connections_{0};
  base::StopSignal stopping_;
  std::thread acceptor_;

  mutable std::mutex mu_;              // guards open_, threads_, received_, stopped_
  std::vector<TestConnection*> open_;  // each owned by the thread serving it
  std::vector<std::thread> threads_;
  std::vector<TestRequest> received_;
  bool stopped_ = false;
};

// gzip-packs `data` (for servers that answer with Content-Encoding: gzip).
std::string Gzip(std::string_view data);

}  // namespace orlenta::testing
