/*
 * Feeds RouteTarget tables of raw request targets and checks which action it picks. When it
 * serves, path holds the decoded path without the query; when it redirects, location holds the
 * cleaned, escaped target. Both strings are created anew for each case, so no result carries over.
 */
#include "http/request_target.h"

#include <string>

#include <gtest/gtest.h>

namespace orlenta::http {
namespace {

TEST(RouteTarget, ServesCanonicalPathsDecoded) {
  struct Case {
    std::string target;
    std::string path;
  };
  // An escaped slash is decoded and still served. Dots inside longer names such as "..c" are
  // ordinary characters. An absolute URL loses its scheme, in either letter case, and its host;
  // with no path left it becomes "/".
  const Case cases[] = {
      {"/", "/"},
      {"/m/3/4/5.webp", "/m/3/4/5.webp"},
      {"/m/3/4/5.webp?x=1&y=2", "/m/3/4/5.webp"},
      {"/%E5%9C%B0%E5%9B%BE/1/2/3.webp", "/地图/1/2/3.webp"},
      {"/a%20b/c%2Fd", "/a b/c/d"},
      {"/dir/", "/dir/"},
      {"/a.b/..c/c..", "/a.b/..c/c.."},
      {"http://example.com/m/1.png?q", "/m/1.png"},
      {"HTTP://example.com", "/"},
  };
  for (const Case& c : cases) {
    std::string path, location;
    EXPECT_EQ(RouteTarget(c.target, path, location), TargetAction::Serve) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
  }
}

TEST(RouteTarget, RedirectsToTheCleanedPathKeepingQueryAndTrailingSlash) {
  struct Case {
    std::string target;
    std::string location;
  };
  // Going above the root stays at the root. "/%2f/evil.com" decodes to three leading slashes,
  // which collapse into one.
  const Case cases[] = {
      {"/a/../b", "/b"},
      {"/a/./b", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"//", "/"},
      {"/a/../b?x=1", "/b?x=1"},
      {"/a//b/?k=v", "/a/b/?k=v"},
      // Dots spelled as escapes are still dots once decoded.
      {"/a/%2e%2e/b", "/b"},
      // The cleaned path is escaped again, so the Location stays one line
      // and cannot be mistaken for another host.
      {"/x/..//%0d%0aSet-Cookie:%20a", "/%0D%0ASet-Cookie:%20a"},
      {"/%2f/evil.com", "/evil.com"},
  };
  for (const Case& c : cases) {
    std::string path, location;
    EXPECT_EQ(RouteTarget(c.target, path, location), TargetAction::Redirect) << c.target;
    EXPECT_EQ(location, c.location) << c.target;
  }
}

TEST(RouteTarget, RejectsUnusableTargets) {
  // An escape needs two hex digits: "zz" are not hex, "%4" has one and "%" none.
  for (std::string target : {"", "*", "m/1.png", "/bad%zzescape", "/cut%4", "/cut%"}) {
    std::string path, location;
    EXPECT_EQ(RouteTarget(target, path, location), TargetAction::Reject) << target;
  }
}

}  // namespace
}  // namespace orlenta::http
