/*
 * Runs the tile service over store files in scratch folders: a base store, an overlay whose tiles
 * are answered first, and the figures reported for each. Tiles are written through the stores and
 * read back through the service, so the tests cover both the choice between the two stores and
 * what a load, a clear or a close does to them. The content type of a path is checked apart from
 * any store.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/service.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;

TEST(Service, EmptyServiceFindsNothing) {
  auto service = NewService();
  EXPECT_FALSE(service->Get("m/0/0/0.webp"));
  EXPECT_EQ(boost::json::serialize(ToJson(service->Stats())), R"({"total":0,"size":0,"maps":{}})");
  // With no overlay loaded the maps are null; an overlay that is loaded but empty gives {}, as the
  // next test expects.
  EXPECT_EQ(boost::json::serialize(ToJson(service->OverlayInfo())),
            R"({"enabled":false,"total":0,"size":0,"maps":null,"dataDir":""})");
  EXPECT_OK(service->Close());
}

TEST(Service, OverlayShadowsBaseUntilCleared) {
  ScratchDir dir;
  {
    // The inner scope lets go of this store before the service opens the same file.
    auto base = Store::OpenStore(dir / "maps.dat", TestKey());
    ASSERT_OK(base);
    ASSERT_OK((*base)->Append({{"m/0/0/0.webp", ToBytes("base tile")},
                               {"m/0/0/1.webp", ToBytes("base only")},
                               {"n/1/1/1.webp", FakeWebP("n")}}));
  }
  auto service = NewService();
  ASSERT_OK(service->LoadOverlay(dir / "data" / "tiles.dat", TestKey()));
  EXPECT_EQ(boost::json::serialize(ToJson(service->OverlayInfo())),
            R"({"enabled":false,"total":0,"size":0,"maps":{},"dataDir":)" +
                boost::json::serialize(boost::json::string((dir / "data").string())) + "}");
  ASSERT_OK(service->LoadBase(dir / "maps.dat", TestKey()));
  // 9 + 9 + 13 bytes: the two plain texts, and "n" with the 12 bytes FakeWebP adds. The figures
  // must stay the same once the overlay has a tile, since Stats counts the base alone.
  const std::string base_stats = R"({"total":3,"size":31,"maps":{"m":2,"n":1}})";
  EXPECT_EQ(boost::json::serialize(ToJson(service->Stats())), base_stats);

  ASSERT_OK(service->Overlay()->Append({{"m/0/0/0.webp", ToBytes("overlay tile")}}));
  EXPECT_EQ(service->Get("m/0/0/0.webp"), ToBytes("overlay tile"));
  EXPECT_EQ(service->Get("m/0/0/1.webp"), ToBytes("base only"));
  EXPECT_EQ(boost::json::serialize(ToJson(service->Stats())), base_stats);
  {
    // One buffer through longer and shorter tiles, as a connection reuses it.
    base::ByteBuffer body;
    for (const auto& [key, text] :
         {std::pair<std::string, std::string>{"m/0/0/0.webp", "overlay tile"},
          {"m/0/0/1.webp", "base only"},
          {"n/1/1/1.webp", FakeWebPText("n")},
          {"m/0/0/0.webp", "overlay tile"}}) {
      // The lengths go 12, 9, 13, 12, so bytes left over from a longer tile would show after a
      // shorter one.
      ASSERT_TRUE(service->GetInto(key, body)) << key;
      EXPECT_EQ(body.text(), text);
    }
    EXPECT_FALSE(service->GetInto("m/9/9/9.webp", body));
  }
  const auto info = service->OverlayInfo();
  // Nothing was reloaded: the append alone turned this from false to true.
  EXPECT_TRUE(info.Enabled);
  EXPECT_EQ(info.Total, 1);
  EXPECT_EQ(info.Size, 12);
  EXPECT_EQ(info.Maps, (std::map<std::string, std::int64_t>{{"m", 1}}));

  ASSERT_OK(service->Overlay()->Clear());
  EXPECT_EQ(service->Get("m/0/0/0.webp"), ToBytes("base tile"));

  // Held across Close, so that the store itself can be asked afterwards and not just the service.
  auto base = service->Base();
  ASSERT_OK(service->Close());
  EXPECT_FALSE(service->Base());
  EXPECT_FALSE(service->Get("m/0/0/1.webp"));
  EXPECT_FALSE(base->Get("m/0/0/1.webp"));  // closed with the service
}

TEST(Service, LoadFailureKeepsThePreviousStore) {
  ScratchDir dir;
  WriteFile(dir / "bad.dat", "not a store");
  auto service = NewService();
  ASSERT_OK(service->LoadBase(dir / "missing.dat", TestKey()));
  auto before = service->Base();
  auto status = service->LoadBase(dir / "bad.dat", TestKey());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "地图数据文件太小（11 字节），不是合法的数据文件");
  // Compares pointers: another store with the same contents would not pass.
  EXPECT_EQ(service->Base(), before);
}

TEST(Service, ContentTypeByExtension) {
  // Extensions match in any letter case. The dot in "m.d/1/2/3" belongs to a folder, so that path
  // has no extension.
  const std::pair<const char*, const char*> cases[] = {
      {"m/1/2/3.WEBP", "image/webp"},
      {"m/1/2/3.JPeG", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"x/y.png", "image/png"},
      {"m.d/1/2/3", "application/octet-stream"},
      {"m/1/2/3", "application/octet-stream"},
      {"m/1/2/3.gif", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentType(path), type) << path;
}

}  // namespace
}  // namespace orlenta::tiles
