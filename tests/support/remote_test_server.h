// A remote tile server on 127.0.0.1 for tests and the check benchmark:
// answers HEAD and GET for the tiles it is given, with ETags, and records the
// requests it receives. Built on the shared test HTTP server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orlenta::tiles::fixtures {

struct FakeTile {
  std::string body{};
  std::string etag{};        // sent as the ETag header when non-empty
  bool sendLength = true;    // HEAD and GET declare Content-Length
  int status = 200;          // answer with this status instead (e.g. 403)
  int failFirst = 0;         // answer the first N requests with 503
  bool gzip = false;         // gzip the GET body when the client accepts it
  std::string redirectTo{};  // answer 302 with this Location instead
  // Sent as Content-Length lines in place of the body's length.
  std::vector<std::string> contentLengths{};
  // Earlier tags of the same content: a request naming one gets 304 with
  // the current tag.
  std::vector<std::string> olderETags{};
};

struct SeenRequest {
  std::string method;
  std::string target;  // as sent, still escaped
  std::string ifNoneMatch;
  std::string acceptEncoding;
  std::string userAgent;
  std::string authorization;
};

class RemoteTestServer {
 public:
  RemoteTestServer();  // listens on an ephemeral port
  ~RemoteTestServer();
  RemoteTestServer(const RemoteTestServer&) = delete;
  RemoteTestServer& operator=(const RemoteTestServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  int port() const;

  // `path` is the decoded request path, e.g. "/tiles/m/1/2/3.webp".
  void put(const std::string& path, FakeTile tile);
  void remove(const std::string& path);
  // Whether a matching If-None-Match yields 304 (default true).
  void honourIfNoneMatch(bool on);
  // Answers every request with this status when non-zero.
  void failAll(int status);

  // Holds each request until `batch` are held at once, lets them go together
  // a moment later (long enough for any request beyond the batch to arrive),
  // and gives up holding after two seconds. Zero: no holding.
  void holdInBatches(std::size_t batch);
  // The most requests answered at the same moment since the last clear.
  std::size_t mostInFlight() const;

  std::vector<SeenRequest> requests() const;
  std::size_t count(const std::string& method) const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A body of `size` bytes (at least 12) that passes the WebP signature check.
std::string webpBody(std::size_t size, char fill = 'x');

}  // namespace orlenta::tiles::fixtures
