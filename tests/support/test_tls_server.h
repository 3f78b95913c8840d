// A TLS server on 127.0.0.1 for tests that need an https address: it answers
// every request with one fixed response, under a certificate for 127.0.0.1
// made afresh for each server. Clients trust it through certificate().
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace orlenta::testing {

class TestTlsServer {
 public:
  // `response` is sent as it is: status line, headers, blank line, body.
  explicit TestTlsServer(std::string response);
  ~TestTlsServer();
  TestTlsServer(const TestTlsServer&) = delete;
  TestTlsServer& operator=(const TestTlsServer&) = delete;

  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  // The certificate as a PEM file, to be trusted as a certificate authority.
  const std::filesystem::path& certificate() const { return certificate_; }
  std::size_t requests() const { return requests_.load(); }

 private:
  // The listening socket, the TLS context and the connection being served,
  // all driven by thread_ alone.
  struct Session;

  const std::string response_;
  std::atomic<std::size_t> requests_{0};
  std::filesystem::path certificate_;
  std::unique_ptr<Session> session_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace orlenta::testing
