#include "shell/page_tiles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orlenta::shell {
namespace {

TEST(PageTilesTest, TilePathOfRequestAddress) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  for (const auto& c : std::vector<Case>{
           {"app://localhost/tiles/demo/3/4/5.webp", "/demo/3/4/5.webp"},
           {"app://localhost/tiles/demo/3/4/5.webp?v=2#x", "/demo/3/4/5.webp"},
           {"app://localhost/tiles/%E5%9C%B0%E5%9B%BE/0/0/0.webp", "/地图/0/0/0.webp"},
           {"app://localhost/tiles/", std::nullopt},
           {"app://localhost/tiles/demo//0/0.webp", std::nullopt},
           {"app://localhost/tiles/demo/../secret", std::nullopt},
           {"app://localhost/tiles/demo/%2E%2E/x", std::nullopt},
           {"app://localhost/tiles/a%2F..%2Fb", std::nullopt},
           {"app://localhost/tiles/./demo", std::nullopt},
           {"app://localhost/tiles/demo/%zz", std::nullopt},
           {"app://localhost/index.html", std::nullopt},
           {"app://other/tiles/demo/0/0/0.webp", std::nullopt},
           {"http://localhost/tiles/demo/0/0/0.webp", std::nullopt},
       }) {
    EXPECT_EQ(PageTilePath(c.uri), c.path) << c.uri;
  }
}

TEST(PageTilesTest, OnlyThePageMayAsk) {
  struct Case {
    const char* view_uri;
    std::optional<std::string_view> origin;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"app://localhost/index.html", std::nullopt, true},
           {"app://localhost/", "app://localhost", true},
           {"app://localhost/index.html", "null", false},
           {"app://localhost/index.html", "https://example.com", false},
           {"app://localhost.evil/index.html", std::nullopt, false},
           {"app://localhost", std::nullopt, false},
           {"about:blank", std::nullopt, false},
           {"https://example.com/", std::nullopt, false},
       }) {
    EXPECT_EQ(TileRequestFromPage(c.view_uri, c.origin), c.allowed) << c.view_uri;
  }
}

}  // namespace
}  // namespace orlenta::shell
