// The local tile server's request handling: each input goes over a fresh
// connection as raw bytes, the client then half-closes, and everything the
// server sends back must be well-formed responses followed by the end of
// the connection. One server runs for the whole process.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "http/local_server.h"
#include "http_check.h"
#include "support/posix_socket.h"

using namespace orlenta;

namespace {

std::optional<base::HttpReply> Tiles(const base::ServedRequest& request, base::ByteBuffer& body,
                                     std::string&) {
  const std::string_view path = request.Path;
  if (request.Method != "GET" && request.Method != "HEAD") return std::nullopt;
  static const std::string small = "RIFF\x10\0\0\0WEBPVP8 tile";
  static const std::string large(70000, 'x');
  if (path == "/m/1/2/3.webp") {
    body.Assign(small);
    return base::HttpReply{200, "image/webp"};
  }
  if (path == "/m/large.bin") {
    body.Assign(large);
    return base::HttpReply{200, "application/octet-stream"};
  }
  return std::nullopt;
}

std::uint16_t ServerPort() {
  static std::unique_ptr<http::LocalServer> server = [] {
    auto listening = http::LocalServer::Listen("127.0.0.1:0", Tiles, {.Threads = 1});
    fuzz::Check(listening.has_value(), "the server did not start");
    return std::move(*listening);
  }();
  return server->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t port = ServerPort();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::Check(fd >= 0, "socket");
  // A server that stops answering fails the run instead of hanging it.
  timeval timeout{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fuzz::Check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");

  bool reset = false;
  for (std::size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // the server gave up on the request and closed
      fuzz::Check(errno == EPIPE || errno == ECONNRESET, "send failed");
      reset = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buffer[16384];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fuzz::Check(errno == ECONNRESET, "the server neither answered nor closed the connection");
      reset = true;
    }
    break;
  }
  ::close(fd);
  auto check = fuzz::CheckResponses(answer, reset);
  if (check.problem) fuzz::Fail(*check.problem);
  return 0;
}
