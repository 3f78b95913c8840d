// One TCP connection of the test servers and clients, on Asio so that the
// same code serves every system. Reads and writes block the calling thread
// until they are done, fail, or are cut from another thread (a server that
// stops must never hang on a peer that sends nothing); one that runs over the
// connection's time limit throws, so that a peer that hangs fails a test
// rather than hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio.hpp>

namespace orlenta::testing {

class TestConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // No limit: wait as long as it takes, or until cut.
  static constexpr Clock::duration kNoLimit = Clock::duration::max();

  explicit TestConnection(Clock::duration limit = kNoLimit);
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  // Connects to 127.0.0.1:`port`; throws boost::system::system_error when
  // nobody listens there.
  void Connect(std::uint16_t port);

  // Reads what has arrived, at least one byte: zero when the peer closed,
  // the connection failed or was cut. Throws boost::system::system_error
  // (timed_out) when the limit runs out first.
  std::size_t ReadSome(std::span<char> into);
  // Writes all of `bytes`; false when the connection failed or was cut.
  // Throws like ReadSome.
  bool WriteAll(std::string_view bytes);

  // Closes the connection from any thread: a read or write in progress ends
  // at once, and any later one fails.
  void Cut();

  // For the accepting side, and for tests that drive the socket themselves.
  boost::asio::io_context& context() { return context_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Runs the operation started on socket_ to its end, or closes the
  // connection and throws when the limit runs out.
  void runStarted(const bool& done);

  const Clock::duration limit_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
};

// Keeps a socket from the child processes a test starts, which would hold
// its connection or port open after the test closed it.
void KeepFromChildren(boost::asio::ip::tcp::socket& socket);
void KeepFromChildren(boost::asio::ip::tcp::acceptor& acceptor);

// Listens on 127.0.0.1 with a port chosen by the system.
boost::asio::ip::tcp::acceptor ListenOnLoopback(boost::asio::io_context& context, int backlog);

}  // namespace orlenta::testing
