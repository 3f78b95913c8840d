/*
 * Makes a fresh self-signed certificate, saves it as a temporary PEM file and answers TLS
 * connections with one fixed response. The constructor prepares the context, file and port before
 * it queues the first accept and starts the thread that runs the io_context. From there the
 * handlers form a loop of accept, handshake, request head and response, and a failed step leads
 * back to accept unless the accept was cancelled. They share the response by reference and an
 * atomic request count that other threads may read. The destructor stops the context and joins the
 * thread before it destroys the session.
 */
#include "support/test_tls_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "support/test_connection.h"

namespace orlenta::testing {
namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS server: ") + what);
}

// `value` uses OpenSSL's configuration syntax: "critical,CA:TRUE" sets both the critical flag and
// the CA field. X509_add_ext stores a copy, so the extension built here still has to be freed.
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
  // Versions are encoded from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Clients that check an address only against DNS names (schannel) find
  // it there too.
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:127.0.0.1");
  // The signature covers every field set above, so it must come last. X509_sign returns the
  // signature's length, hence the test for a positive value.
  Require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
  return {std::move(key), std::move(cert)};
}

}  // namespace

namespace asio = boost::asio;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// One connection at a time: a handshake, one request head, the response.
// Every handler runs on the server's thread.
struct TestTlsServer::Session {
  Session(const std::string& response, std::atomic<std::size_t>& requests)
      : response(response), requests(requests) {}

  void Accept() {
    acceptor.async_accept([this](const error_code& failed, asio::ip::tcp::socket socket) {
      if (failed == asio::error::operation_aborted) return;  // stopping
      if (failed) return Accept();
      KeepFromChildren(socket);
      // Each pending handler holds a reference to the stream. When the last one is gone the stream
      // is destroyed, which closes its socket.
      auto stream = std::make_shared<TlsStream>(std::move(socket), tls);
      stream->async_handshake(TlsStream::server, [this, stream](const error_code& ec) {
        if (ec) return Accept();
        ReadHead(stream);
      });
    });
  }

  void ReadHead(std::shared_ptr<TlsStream> stream) {
    // The string is shared because the read fills it after this method has returned. Reading stops
    // once the blank line has arrived, so a request body is not waited for.
    auto head = std::make_shared<std::string>();
    asio::async_read_until(*stream, asio::dynamic_buffer(*head), "\r\n\r\n",
                           [this, stream, head](const error_code& ec, std::size_t) {
                             if (ec) return Accept();
                             // Counted before the write begins, so a client that has its response
                             // finds its request in the count.
                             ++requests;
                             asio::async_write(
                                 *stream, asio::buffer(response),
                                 [this, stream](const error_code& ec, std::size_t) {
                                   // The close_notify goes out while the next
                                   // connection is taken: the client may keep
                                   // this one open as long as it likes.
                                   if (!ec) stream->async_shutdown([stream](const error_code&) {});
                                   // Runs after a failed write too, so a client that hangs up
                                   // early does not end the loop.
                                   Accept();
                                 });
                           });
  }

  const std::string& response;
  std::atomic<std::size_t>& requests;
  asio::io_context context;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor = ListenOnLoopback(context, 16);
};

TestTlsServer::TestTlsServer(std::string response)
    : response_(std::move(response)), session_(std::make_unique<Session>(response_, requests_)) {
  auto [key, cert] = MakeCertificate();
  SSL_CTX* context = session_->tls.native_handle();
  // OpenSSL takes its own references to both objects, so the local owners may free theirs.
  Require(SSL_CTX_use_certificate(context, cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context, key.get()) == 1,
          "context");

  certificate_ =
      std::filesystem::temp_directory_path() /
      fmt::format("orlenta-tls-{:08x}{:08x}.pem", std::random_device{}(), std::random_device{}());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* pem = nullptr;
  // `pem` points into the BIO's own memory, so `bio` must live until the write is done.
  const long length = BIO_get_mem_data(bio.get(), &pem);
  std::ofstream(certificate_, std::ios::binary).write(pem, length);

  port_ = session_->acceptor.local_endpoint().port();
  // An accept must be pending before the thread starts, since run() returns at once when it has no
  // work.
  session_->Accept();
  thread_ = std::thread([this] { session_->context.run(); });
}

TestTlsServer::~TestTlsServer() {
  // Cuts the connection in progress too: the thread leaves its handlers.
  session_->context.stop();
  thread_.join();
  // Safe only after the join, because running handlers use the session. Handlers still queued are
  // destroyed with it, along with their streams.
  session_.reset();
  std::error_code ec;
  std::filesystem::remove(certificate_, ec);
}

std::string TestTlsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

}  // namespace orlenta::testing
