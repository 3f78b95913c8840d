#include "shell/page_files.h"

#include <vector>

#include <gtest/gtest.h>

namespace orlenta::shell {
namespace {

TEST(PageFilesTest, FindsFilesByRequestPath) {
  static const unsigned char kHtml[] = "<html>";
  static const unsigned char kScript[] = "x";
  const std::vector<PageFile> files = {{"index.html", kHtml, 6},
                                       {"assets/index-abc.js", kScript, 1}};
  struct Case {
    const char* path;
    const char* found;  // nullptr: none
  };
  for (const auto& c : std::vector<Case>{
           {"/", "index.html"},
           {"", "index.html"},
           {"/index.html", "index.html"},
           {"/index.html?x=1#top", "index.html"},
           {"/assets/index-abc.js", "assets/index-abc.js"},
           {"/assets/missing.js", nullptr},
           {"/../index.html", nullptr},
           {"/ASSETS/index-abc.js", nullptr},
       }) {
    const PageFile* file = FindPageFile(files, c.path);
    if (c.found == nullptr) {
      EXPECT_EQ(file, nullptr) << c.path;
    } else {
      ASSERT_NE(file, nullptr) << c.path;
      EXPECT_EQ(file->Path, c.found);
    }
  }
}

TEST(PageFilesTest, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const auto& c : std::vector<Case>{
           {"index.html", "text/html"},
           {"assets/index-abc.js", "text/javascript"},
           {"assets/chunk.MJS", "text/javascript"},
           {"assets/style-x.css", "text/css"},
           {"favicon.svg", "image/svg+xml"},
           {"logo.png", "image/png"},
           {"font.woff2", "font/woff2"},
           {"data.json", "application/json"},
           {"README", "application/octet-stream"},
           {"a.b/noext", "application/octet-stream"},
       }) {
    EXPECT_EQ(MimeTypeFor(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace orlenta::shell
