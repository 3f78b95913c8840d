/*
 * Makes blocking calls out of Asio's asynchronous ones. Each operation is started with a handler
 * that writes to the caller's locals, then runStarted runs the connection's own io_context on the
 * calling thread until that handler has run or the limit is over. Cut reaches the same context
 * from another thread by posting to it.
 */
#include "support/test_connection.h"

#include "platform/process.h"

namespace orlenta::testing {

namespace asio = boost::asio;
using boost::system::error_code;

TestConnection::TestConnection(Clock::duration limit) : limit_(limit), socket_(context_) {}

void TestConnection::runStarted(const bool& done) {
  // The previous run ended for want of work and left the context stopped; without a restart the
  // next run would return at once.
  context_.restart();
  // Kept apart because run_for adds the limit to the present time, which the maximum duration
  // would overflow.
  if (limit_ == kNoLimit) {
    context_.run();
  } else {
    context_.run_for(limit_);
  }
  if (!done) {
    // Over the limit: end the operation, and the connection with it.
    error_code ignored;
    socket_.close(ignored);
    // The aborted handler still refers to the caller's locals, so it has to run before the throw
    // destroys them.
    context_.restart();
    context_.run();
    throw boost::system::system_error(asio::error::timed_out, "test connection");
  }
}

void TestConnection::Connect(std::uint16_t port) {
  error_code result;
  bool done = false;
  socket_.async_connect({asio::ip::address_v4::loopback(), port}, [&](const error_code& ec) {
    result = ec;
    done = true;
  });
  runStarted(done);
  if (result) throw boost::system::system_error(result, "connect to 127.0.0.1");
  KeepFromChildren(socket_);
}

std::size_t TestConnection::ReadSome(std::span<char> into) {
  error_code result;
  bool done = false;
  std::size_t got = 0;
  socket_.async_read_some(asio::buffer(into.data(), into.size()),
                          [&](const error_code& ec, std::size_t n) {
                            result = ec;
                            got = n;
                            done = true;
                          });
  runStarted(done);
  // Asio reports a peer's orderly close as an eof error, so it too comes out as zero.
  return result ? 0 : got;
}

bool TestConnection::WriteAll(std::string_view bytes) {
  error_code result;
  bool done = false;
  asio::async_write(socket_, asio::buffer(bytes), [&](const error_code& ec, std::size_t) {
    result = ec;
    done = true;
  });
  runStarted(done);
  return !result;
}

void TestConnection::Cut() {
  // Run by the thread that drives the connection, the only one that may
  // touch the socket: now if it waits in a read or write, or at its next.
  asio::post(context_, [this] {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  });
}

void KeepFromChildren(asio::ip::tcp::socket& socket) {
  platform::KeepSocketFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
}

void KeepFromChildren(asio::ip::tcp::acceptor& acceptor) {
  platform::KeepSocketFromChildren(static_cast<std::uintptr_t>(acceptor.native_handle()));
}

asio::ip::tcp::acceptor ListenOnLoopback(asio::io_context& context, int backlog) {
  asio::ip::tcp::acceptor acceptor(context);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen(backlog);
  KeepFromChildren(acceptor);
  return acceptor;
}

}  // namespace orlenta::testing
