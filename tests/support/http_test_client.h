// A deliberately plain HTTP/1.1 client for the server tests: it writes raw
// request bytes and reads raw responses, so tests see exactly what went
// over the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "support/test_connection.h"

namespace orlenta::httptest {

struct RawResponse {
  std::string head;  // status line and fields, up to and including the blank line
  std::string status_line;
  std::map<std::string, std::string> fields;
  std::string body;
};

class RawConnection {
 public:
  // Throws boost::system::system_error when nobody listens on `port`.
  explicit RawConnection(std::uint16_t port) { connection_.Connect(port); }

  void Send(std::string_view bytes) {
    boost::asio::write(connection_.socket(), boost::asio::buffer(bytes));
  }

  // Reads one response; `head_only` for the answer to a HEAD request.
  // Empty when the connection ends before a whole head arrives.
  std::optional<RawResponse> Read(bool head_only = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    RawResponse r;
    r.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::size_t line_end = r.head.find("\r\n");
    r.status_line = r.head.substr(0, line_end);
    std::size_t pos = line_end + 2;
    while (pos < end) {
      std::size_t next = r.head.find("\r\n", pos);
      std::string line = r.head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      r.fields[line.substr(0, colon)] = line.substr(colon + 2);
      pos = next + 2;
    }
    std::size_t length = 0;
    if (auto it = r.fields.find("Content-Length"); it != r.fields.end() && !head_only) {
      length = std::stoul(it->second);
    }
    while (pending_.size() < length) {
      if (!Fill()) break;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, std::min(length, pending_.size()));
    return r;
  }

  // True when the server closed the connection with nothing more to send.
  bool ClosedByPeer() { return pending_.empty() && !Fill(); }

  std::size_t ReadAllUntilClosed() {
    std::size_t total = pending_.size();
    pending_.clear();
    while (Fill()) {
      total += pending_.size();
      pending_.clear();
    }
    return total;
  }

  boost::asio::ip::tcp::socket& socket() { return connection_.socket(); }

 private:
  bool Fill() {
    char buffer[64 * 1024];
    const std::size_t n = connection_.ReadSome(buffer);
    pending_.append(buffer, n);
    return n > 0;
  }

  // A broken server must fail the test, not hang it.
  orlenta::testing::TestConnection connection_{std::chrono::seconds(20)};
  std::string pending_;
};

inline std::string Get(std::string_view target, std::string_view method = "GET") {
  std::string request(method);
  request += ' ';
  request += target;
  request += " HTTP/1.1\r\nHost: tiles.example\r\n\r\n";
  return request;
}

}  // namespace orlenta::httptest
