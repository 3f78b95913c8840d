// Tile lookups never wait for a write of the overlay: the test holds a
// write just before its tile data and asks the real server for tiles meanwhile.
#include <future>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/posix_socket.h"
#include "tiles/service.h"
#include "tiles/store.h"
#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/tile_handler.h"
#include "http/local_server.h"

namespace orlenta::reliability {
namespace {

using tiles::fixtures::FakeWebP;

using orlenta::testing::RawSocket;

std::string Text(const tiles::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lets a held rewrite go on every way out of the test, so a failed
// assertion cannot leave it waiting forever.
class Gate {
 public:
  Gate() : released_(promise_.get_future().share()) {}
  ~Gate() { Open(); }
  void Open() {
    if (!open_) promise_.set_value();
    open_ = true;
  }
  void Wait() const { released_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> released_;
  bool open_ = false;
};

TEST(ReadsDuringRewrite, TilesAreServedWhileTheOverlayIsRewritten) {
  orlenta::testing::ScratchDir dir;
  const tiles::StoreKey key = tiles::fixtures::TestKey();
  {
    auto base = tiles::Store::OpenStore(dir / "maps.dat", key);
    ASSERT_OK(base);
    ASSERT_OK((*base)->Append({{"m/2/0/0.webp", FakeWebP("base")}}));
    auto overlay = tiles::Store::OpenStore(dir / "tiles.dat", key);
    ASSERT_OK(overlay);
    std::map<std::string, tiles::Bytes> filling;
    for (int i = 0; i < 200; ++i)
      filling[fmt::format("f/1/{}/0.webp", i)] = FakeWebP(std::string(64 << 10, 'f'));
    filling["m/1/0/0.webp"] = FakeWebP("old");
    ASSERT_OK((*overlay)->Append(filling));
  }
  std::shared_ptr<tiles::Service> service = tiles::NewService();
  ASSERT_OK(service->LoadBase(dir / "maps.dat", key));
  ASSERT_OK(service->LoadOverlay(dir / "tiles.dat", key));
  auto server = http::LocalServer::Listen("127.0.0.1:0", tiles::TileHandler(service));
  ASSERT_OK(server);

  auto ask = [&](std::string_view target) {
    RawSocket s((*server)->Port(), /*timeout_seconds=*/5);
    EXPECT_TRUE(s.Send(fmt::format("GET {} HTTP/1.1\r\nHost: a\r\n\r\n", target)));
    return s.ReadResponse();
  };
  struct Case {
    std::string target;
    std::string status_line;
    std::string body;  // checked when not empty
  };
  auto expect = [&](const Case& c) {
    SCOPED_TRACE(c.target);
    auto reply = ask(c.target);
    ASSERT_TRUE(reply) << "no answer: the lookup waited for the rewrite";
    EXPECT_TRUE(reply->first.starts_with(c.status_line + "\r\n")) << reply->first;
    if (!c.body.empty()) {
      EXPECT_EQ(reply->second, c.body);
    }
  };

  std::shared_ptr<tiles::Store> overlay = service->Overlay();
  std::promise<void> at_copy;
  auto copying = at_copy.get_future();
  std::future<base::Status> append;  // declared first: the gate opens before it is awaited
  Gate gate;
  overlay->OnWriteData([&] {
    at_copy.set_value();
    gate.Wait();
  });
  append = std::async(std::launch::async, [&] {
    return overlay->Append(
        {{"m/1/0/0.webp", FakeWebP("new")}, {"m/3/0/0.webp", FakeWebP("added")}});
  });
  copying.wait();

  // The old generation, whole, while the rewrite is held.
  for (const Case& c : {Case{"/m/1/0/0.webp", "HTTP/1.1 200 OK", Text(FakeWebP("old"))},
                        Case{"/m/2/0/0.webp", "HTTP/1.1 200 OK", Text(FakeWebP("base"))},
                        Case{"/m/3/0/0.webp", "HTTP/1.1 404 Not Found", ""},
                        Case{"/m/x/../2/0/0.webp", "HTTP/1.1 307 Temporary Redirect", ""}}) {
    expect(c);
  }

  gate.Open();
  ASSERT_OK(append.get());
  overlay->OnWriteData({});
  for (const Case& c :
       {Case{"/m/1/0/0.webp", "HTTP/1.1 200 OK", Text(FakeWebP("new"))},
        Case{"/m/3/0/0.webp", "HTTP/1.1 200 OK", Text(FakeWebP("added"))},
        Case{"/f/1/7/0.webp", "HTTP/1.1 200 OK", Text(FakeWebP(std::string(64 << 10, 'f')))}}) {
    expect(c);
  }
  EXPECT_OK((*server)->Shutdown());
}

}  // namespace
}  // namespace orlenta::reliability
