#include "base/http_client.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/expect_ok.h"
#include "support/test_connection.h"
#include "support/test_http_server.h"
#include "support/test_tls_server.h"

namespace orlenta::base {
namespace {

using namespace std::chrono_literals;
using orlenta::testing::TestHttpServer;
using orlenta::testing::TestRequest;
using orlenta::testing::TestResponse;
using orlenta::testing::TestTlsServer;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Text(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }

HttpRequest Request(std::string url) {
  HttpRequest r;
  r.URL = std::move(url);
  return r;
}

TestResponse Body(std::string body) {
  TestResponse r;
  r.body = std::move(body);
  return r;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t ClosedPort() {
  boost::asio::io_context context;
  return orlenta::testing::ListenOnLoopback(context, 1).local_endpoint().port();
}

TEST(HttpClientTest, GetAndHeadCarryHeadersAndReportTheResponse) {
  TestHttpServer server([](const TestRequest& r) {
    TestResponse res;
    res.headers = {{"ETag", "\"v1\""}, {"Content-Type", "image/webp"}};
    res.body = "tile-bytes";
    if (r.Header("If-None-Match") == "\"v1\"") {
      res.status = 304;
      res.body.clear();
    }
    return res;
  });
  HttpClientOptions options;
  options.UserAgent = "vexlo";
  HttpClient client(options);

  auto get = client.Get(server.url("/m/1/2/3.webp"));
  ASSERT_OK(get);
  EXPECT_EQ(get->Status, 200);
  EXPECT_EQ(get->Header("etag"), "\"v1\"");
  EXPECT_EQ(get->Header("Content-Type"), "image/webp");
  EXPECT_EQ(get->ContentLength, 10);
  EXPECT_EQ(Text(get->Body), "tile-bytes");

  auto head = client.Head(server.url("/m/1/2/3.webp"));
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->ContentLength, 10);
  EXPECT_TRUE(head->Body.empty());

  auto conditional = client.Head(server.url("/m/1/2/3.webp"), {{"If-None-Match", "\"v1\""}});
  ASSERT_OK(conditional);
  EXPECT_EQ(conditional->Status, 304);

  const auto seen = server.received();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[0].Header("User-Agent"), "vexlo");
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), std::nullopt);
}

TEST(HttpClientTest, RedirectsKeepTheMethodAndStayOnHttp) {
  TestHttpServer server([](const TestRequest& r) {
    TestResponse res;
    if (r.target == "/old") {
      res.status = 302;
      res.headers = {{"Location", "/new"}};
      res.body = "moved";
    } else if (r.target == "/ftp") {
      res.status = 302;
      res.headers = {{"Location", "ftp://127.0.0.1/file"}};
    } else if (r.target == "/loop") {
      res.status = 302;
      res.headers = {{"Location", "/loop"}};
    } else {
      res.body = "final";
    }
    return res;
  });
  HttpClientOptions options;
  options.MaxRedirects = 3;
  HttpClient client(options);

  auto get = client.Get(server.url("/old"));
  ASSERT_OK(get);
  EXPECT_EQ(get->Status, 200);
  EXPECT_EQ(Text(get->Body), "final");
  EXPECT_EQ(get->EffectiveURL, server.url("/new"));

  auto head = client.Head(server.url("/old"));
  ASSERT_OK(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(server.received().back().method, "HEAD");

  auto ftp = client.Get(server.url("/ftp"));
  ASSERT_FALSE(ftp);
  EXPECT_THAT(ftp.error().text(), HasSubstr("ftp"));
  auto loop = client.Get(server.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().text(), HasSubstr("redirect"));

  options.MaxRedirects = 0;
  HttpClient no_follow(options);
  auto raw = no_follow.Get(server.url("/old"));
  ASSERT_OK(raw);
  EXPECT_EQ(raw->Status, 302);
  EXPECT_EQ(raw->Header("Location"), "/new");
}

TEST(HttpClientTest, RedirectsNeverLeadFromHttpsToHttp) {
  TestHttpServer plain([](const TestRequest&) {
    TestResponse r;
    r.body = "served in clear";
    return r;
  });
  TestTlsServer secure(fmt::format(
      "HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", plain.url("/asset")));
  HttpClientOptions options;
  options.CaFile = secure.certificate().string();
  HttpClient client(options);
  auto downgraded = client.Get(secure.url("/asset"));
  ASSERT_FALSE(downgraded) << "followed to " << downgraded->EffectiveURL;
  EXPECT_EQ(secure.requests(), 1u) << "the request over TLS went through";
  EXPECT_EQ(plain.requests(), 0u);
}

TEST(HttpClientTest, GzipIsUnpackedOnlyWhenAnnounced) {
  const std::string plain(5000, 'x');
  TestHttpServer server([&](const TestRequest& r) {
    TestResponse res;
    if (r.Header("Accept-Encoding").value_or("").find("gzip") != std::string::npos) {
      res.headers = {{"Content-Encoding", "gzip"}};
      res.body = orlenta::testing::Gzip(plain);
    } else {
      res.body = plain;
    }
    return res;
  });
  HttpClient client;

  HttpRequest packed = Request(server.url("/t"));
  packed.AcceptGzip = true;
  auto got = client.Do(packed);
  ASSERT_OK(got);
  EXPECT_EQ(Text(got->Body), plain);
  EXPECT_TRUE(got->Uncompressed);
  EXPECT_EQ(got->ContentLength, -1);
  EXPECT_EQ(got->Header("Content-Encoding"), std::nullopt);

  HttpRequest head = packed;
  head.Method = HttpMethod::Head;
  ASSERT_OK(client.Do(head));
  EXPECT_EQ(server.received().back().Header("Accept-Encoding"), std::nullopt);

  auto plain_get = client.Get(server.url("/t"));
  ASSERT_OK(plain_get);
  EXPECT_FALSE(plain_get->Uncompressed);
  EXPECT_EQ(plain_get->ContentLength, 5000);
}

TEST(HttpClientTest, TimeLimitsAndCancellationEndStalledTransfers) {
  TestHttpServer server([](const TestRequest& r) {
    TestResponse res;
    if (r.target == "/slow-head") res.head_delay = 30s;
    if (r.target == "/slow-body") {
      res.body = std::string(64, 'b');
      res.piece_size = 1;
      res.piece_delay = 2s;
    }
    return res;
  });

  HttpClientOptions options;
  options.TotalTimeout = 1500ms;
  HttpClient total(options);
  auto body = total.Get(server.url("/slow-body"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().text(), HasSubstr("timed out"));

  options = {};
  options.HeaderTimeout = 1s;
  HttpClient header(options);
  auto head = header.Get(server.url("/slow-head"));
  ASSERT_FALSE(head);
  EXPECT_THAT(head.error().text(), HasSubstr("timeout awaiting response headers"));

  StopSignal stop;
  stop.Raise();
  HttpRequest cancelled = Request(server.url("/slow-head"));
  cancelled.Stop = &stop;
  auto c = HttpClient().Do(cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrorKind::Cancelled));
}

TEST(HttpClientTest, TransportFailuresAreErrorsWithoutCredentials) {
  const auto port = ClosedPort();
  HttpClientOptions options;
  options.ConnectTimeout = 5s;
  HttpClient client(options);
  auto refused = client.Get(fmt::format("http://user:s3cr3t@127.0.0.1:{}/x", port));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), Not(HasSubstr("s3cr3t")));
  EXPECT_FALSE(refused.error().text().empty());

  // A body cut short is a failure, not a short success.
  TestHttpServer server([](const TestRequest&) {
    TestResponse res;
    res.headers = {{"Content-Length", "100"}};
    res.body = "abc";
    res.close = true;
    return res;
  });
  EXPECT_FALSE(client.Get(server.url("/cut")));
}

TEST(HttpClientTest, EnvironmentProxyIsIgnored) {
  TestHttpServer server([](const TestRequest&) { return Body("direct"); });
  const std::string dead = fmt::format("http://127.0.0.1:{}", ClosedPort());
  const char* const proxies[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY"};
  for (const char* name : proxies) platform::SetEnvironment(name, dead);
  auto got = HttpClient().Get(server.url("/"));
  for (const char* name : proxies) platform::RemoveEnvironment(name);
  ASSERT_OK(got);
  EXPECT_EQ(Text(got->Body), "direct");
}

TEST(HttpClientTest, BodySinksAndLimits) {
  const std::string big(100000, 'z');
  TestHttpServer server([&](const TestRequest& r) {
    TestResponse res = Body(big);
    if (r.target == "/missing") res.status = 404;
    return res;
  });
  HttpClient client;

  HttpRequest bounded = Request(server.url("/big"));
  bounded.MaxBody = 1000;
  auto b = client.Do(bounded);
  ASSERT_OK(b);
  EXPECT_TRUE(b->BodyTruncated);
  EXPECT_EQ(b->Body.size(), 1000u);

  // The response callback sees the status first; its error ends the transfer
  // before any body byte reaches the sink.
  std::size_t sunk = 0;
  HttpRequest refused = Request(server.url("/missing"));
  refused.OnResponse = [](const HttpResponse& r) -> Status {
    if (r.Status != 200) return Failf("status {}", r.Status);
    return Ok();
  };
  refused.OnBody = [&](std::span<const std::byte> part) -> Status {
    sunk += part.size();
    return Ok();
  };
  auto r = client.Do(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "status 404");
  EXPECT_EQ(sunk, 0u);

  refused.URL = server.url("/ok");
  ASSERT_OK(client.Do(refused));
  EXPECT_EQ(sunk, big.size());

  HttpRequest failing = Request(server.url("/ok"));
  failing.OnBody = [](std::span<const std::byte>) -> Status { return Fail("disk full"); };
  auto f = client.Do(failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "disk full");
}

TEST(HttpClientTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  TestHttpServer server([](const TestRequest&) { return Body("ok"); });
  HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_OK(client.Get(server.url("/seq")));
  EXPECT_EQ(server.connections(), 1u);

  constexpr int kThreads = 4;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = client.Get(server.url("/par"));
        if (!r || r->Status != 200) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests(), 45u);
  EXPECT_LE(server.connections(), 1u + kThreads);
}

}  // namespace
}  // namespace orlenta::base
