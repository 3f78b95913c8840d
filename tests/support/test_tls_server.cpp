/*
 * Runs a small HTTPS responder on a background thread. The constructor makes a key and
 * certificate, loads them into the TLS context, saves the certificate as PEM in the temporary
 * directory, binds a port and then starts Serve. Serve takes clients in turn until the destructor
 * sets stopping_ and shuts the listening socket down. stopping_ and requests_ are atomic because
 * two threads use them; the other members Serve reads are set before the thread starts.
 */
#include "support/test_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace orlenta::testing {
namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS server: ") + what);
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here still has to be freed.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "certificate extension");
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1 that is its own authority.
std::pair<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>,
          std::unique_ptr<X509, decltype(&X509_free)>>
MakeCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  Require(key && cert, "key generation");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Starting a minute in the past keeps the certificate valid at once, even if a clock is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Clients that connect by address match it against this IP entry, so the common name alone would
  // not be enough.
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  // The signature covers the fields and extensions set above, so signing has to come last.
  Require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
  return {std::move(key), std::move(cert)};
}

}  // namespace

TestTlsServer::TestTlsServer(std::string response) : response_(std::move(response)) {
  auto [key, cert] = MakeCertificate();
  context_ = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, so the local owners may
  // release theirs on return.
  Require(context_ != nullptr && SSL_CTX_use_certificate(context_, cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context_, key.get()) == 1,
          "context");

  certificate_ = std::filesystem::temp_directory_path() /
                 fmt::format("orlenta-tls-{}-{}.pem", ::getpid(), std::random_device{}());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* pem = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &pem);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a client can read it.
  std::ofstream(certificate_, std::ios::binary).write(pem, length);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back for
  // url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  Require(listen_fd_ >= 0 &&
              ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listen_fd_, 16) == 0 &&
              ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

TestTlsServer::~TestTlsServer() {
  // The flag is set before the wake-up so that the loop sees it. The join comes before close and
  // SSL_CTX_free because Serve uses both the socket and the context until it returns.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  ::close(listen_fd_);
  SSL_CTX_free(context_);
  std::error_code ec;
  std::filesystem::remove(certificate_, ec);
}

std::string TestTlsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

// One connection at a time: a handshake, one request head, the response.
void TestTlsServer::Serve() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern a single call or client. Others end the thread, including the one
      // accept reports once the destructor has shut the socket down.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[4096];
      // Searching the whole head after each read finds a blank line that was split between two
      // reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        // Counting before the write means that a client holding the response finds its request
        // already in requests().
        ++requests_;
        SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace orlenta::testing
