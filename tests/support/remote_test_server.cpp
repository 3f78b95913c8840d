/*
 * Serves fake tiles from a map through a TestHttpServer, whose connection threads call
 * Impl::answer for each request. An answer first passes the FlightCounter, which measures and can
 * hold concurrent requests, and then answerNow records the request and picks the reply under
 * Impl::mu. The public methods change or read that same state under the lock, so a test may adjust
 * the server while requests are running. The counter has its own mutex, so held requests do not
 * block the tile state.
 */
#include "support/remote_test_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "base/url.h"
#include "support/test_http_server.h"

namespace orlenta::tiles::fixtures {

using orlenta::testing::TestHttpServer;
using orlenta::testing::TestRequest;
using orlenta::testing::TestResponse;

// The signature takes bytes 0 to 3 and 8 to 11, while bytes 4 to 7 keep the fill character. A size
// below 8 makes the second replace throw std::out_of_range, and sizes 8 to 11 grow to 12.
std::string webpBody(std::size_t size, char fill) {
  std::string body(size, fill);
  body.replace(0, 4, "RIFF");
  body.replace(8, 4, "WEBP");
  return body;
}

// Counts the requests being answered at once and, when asked, holds them in
// batches so that a client's full concurrency shows.
class FlightCounter {
 public:
  void holdInBatches(std::size_t batch) {
    std::lock_guard lock(mu_);
    batch_ = batch;
  }
  std::size_t most() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    // Requests still being answered stay counted, so the new peak starts from them and not from
    // zero.
    most_ = inFlight_;
  }

  void enter() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++inFlight_);
    if (batch_ == 0) return;
    // Each waiter remembers its round, so a spurious wakeup does not release it and a later round
    // cannot be mistaken for its own.
    const std::uint64_t round = round_;
    const auto released = [&] { return round_ != round; };
    // With a batch of 4, the fourth arrival becomes the releaser. Its wait gives up the mutex, so
    // a fifth request can still enter and raise most_ to 5; that one joins the same round and is
    // let go with it.
    if (++held_ == batch_) {
      // Full: a request beyond the batch has this long to show up.
      cv_.wait_for(lock, 50ms, released);
      ++round_;
      held_ = 0;
      cv_.notify_all();
      return;
    }
    // After a timeout the request takes itself out of the round. A released request must not do
    // so, because the releaser has already set held_ to zero and the unsigned count would wrap.
    if (!cv_.wait_for(lock, 2s, released)) --held_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --inFlight_;
  }

 private:
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::size_t batch_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t most_ = 0;
  std::size_t held_ = 0;     // requests waiting in the current round
  std::uint64_t round_ = 0;  // rounds released so far
};

struct RemoteTestServer::Impl {
  mutable std::mutex mu;  // guards tiles, failuresLeft, honour, failAllStatus, seen
  std::map<std::string, FakeTile> tiles;
  std::map<std::string, int> failuresLeft;
  bool honour = true;
  int failAllStatus = 0;
  std::vector<SeenRequest> seen;
  FlightCounter flights;
  // Last, so it stops (and stops calling answer) before the rest goes.
  std::unique_ptr<TestHttpServer> server;

  TestResponse answer(const TestRequest& req) {
    // Entered before answerNow takes mu, so requests held here leave the lock free for others and
    // for the test.
    flights.enter();
    TestResponse res = answerNow(req);
    flights.leave();
    return res;
  }

  // The first matching case wins: failAll, unknown path, remaining failures, redirect, fixed
  // status, 304, then the body. An unknown path therefore gives 404 without using up a failure.
  TestResponse answerNow(const TestRequest& req) {
    const auto header = [&](std::string_view name) { return req.Header(name).value_or(""); };
    const std::string target = req.target.substr(0, req.target.find('?'));
    const std::string path = base::PercentDecode(target).value_or(target);
    const bool head = req.method == "HEAD";

    std::lock_guard lock(mu);
    // Recorded before a reply is chosen, so requests that end in 404 or 503 are listed too.
    seen.push_back({req.method, req.target, header("If-None-Match"), header("Accept-Encoding"),
                    header("User-Agent"), header("Authorization")});
    TestResponse res;
    const auto plain = [&](int code) {
      res.status = code;
      res.body = "status";
      return res;
    };
    if (failAllStatus != 0) return plain(failAllStatus);
    const auto it = tiles.find(path);
    if (it == tiles.end()) return plain(404);
    const FakeTile& tile = it->second;
    // With failFirst = 2 the count goes 2, 1, 0: two requests get 503 and the third goes on to the
    // cases below.
    if (auto& left = failuresLeft[path]; left > 0) {
      --left;
      return plain(503);
    }
    if (!tile.redirectTo.empty()) {
      res.headers.emplace_back("Location", tile.redirectTo);
      return plain(302);
    }
    if (tile.status != 200) return plain(tile.status);
    // Set ahead of the 304 case so that a match on an older tag also tells the client the current
    // one.
    if (!tile.etag.empty()) res.headers.emplace_back("ETag", tile.etag);
    const std::string condition = header("If-None-Match");
    const bool older = std::find(tile.olderETags.begin(), tile.olderETags.end(), condition) !=
                       tile.olderETags.end();
    if (honour && !tile.etag.empty() && !condition.empty() && (condition == tile.etag || older)) {
      res.status = 304;
      return res;
    }
    res.headers.emplace_back("Content-Type", "image/webp");
    res.body = tile.body;
    // HEAD skips packing, so a length derived from the body is the unpacked size there.
    if (tile.gzip && !head && header("Accept-Encoding").find("gzip") != std::string::npos) {
      res.body = orlenta::testing::Gzip(res.body);
      res.headers.emplace_back("Content-Encoding", "gzip");
    }
    res.chunked = !tile.sendLength;
    // A Content-Length given here keeps TestHttpServer from adding its own; several entries
    // produce repeated header lines.
    for (const auto& length : tile.contentLengths)
      res.headers.emplace_back("Content-Length", length);
    return res;
  }
};

RemoteTestServer::RemoteTestServer() : impl_(std::make_unique<Impl>()) {
  // Impl exists before the server starts, since the handler may run before this assignment
  // finishes.
  impl_->server =
      std::make_unique<TestHttpServer>([this](const TestRequest& r) { return impl_->answer(r); });
}

// Joins the connection threads while impl_ still points to the state their handler uses.
RemoteTestServer::~RemoteTestServer() { impl_->server->Stop(); }

std::string RemoteTestServer::base() const { return impl_->server->url(); }
int RemoteTestServer::port() const { return impl_->server->port(); }

void RemoteTestServer::put(const std::string& path, FakeTile tile) {
  std::lock_guard lock(impl_->mu);
  // Reads failFirst before the tile is moved from. Putting a path again restarts its failures.
  impl_->failuresLeft[path] = tile.failFirst;
  impl_->tiles[path] = std::move(tile);
}

void RemoteTestServer::remove(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->tiles.erase(path);
}

void RemoteTestServer::honourIfNoneMatch(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->honour = on;
}

void RemoteTestServer::failAll(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->failAllStatus = status;
}

void RemoteTestServer::holdInBatches(std::size_t batch) { impl_->flights.holdInBatches(batch); }

std::size_t RemoteTestServer::mostInFlight() const { return impl_->flights.most(); }

std::vector<SeenRequest> RemoteTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t RemoteTestServer::count(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(),
                    [&](const SeenRequest& r) { return r.method == method; }));
}

void RemoteTestServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
  // Takes the counter's mutex while holding mu. FlightCounter does not take mu, so the two locks
  // cannot deadlock.
  impl_->flights.reset();
}

}  // namespace orlenta::tiles::fixtures
