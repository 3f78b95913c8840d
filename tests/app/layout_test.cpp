#include "app/layout.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace orlenta::app {
namespace {
namespace fs = std::filesystem;

// The archive keeps everything beside the executable; an installed package,
// whose folder the user cannot write, keeps what it writes in the user's
// data folder and reads its base store from beside the executable.
TEST(Layout, WhatTheProgramWritesGoesWhereTheUserMayWrite) {
  orlenta::testing::ScratchDir scratch;
  const fs::path exe = scratch.path() / "opt" / "orlenta";
  const fs::path home = scratch.path() / "home" / ".local" / "share";
  const fs::path shipped = exe / "bin" / "linux" / "cloudflared";
  struct Case {
    const char* what;
    bool writable, shipped_cloudflared;
    fs::path home;
    Layout want;
  };
  const Case cases[] = {
      {"archive", true, false, home, {exe / "data/maps.dat", exe / "data", shipped}},
      {"installed",
       false,
       false,
       home,
       {exe / "data/maps.dat", home / "orlenta/data", home / "orlenta/bin/linux/cloudflared"}},
      {"installed, cloudflared shipped",
       false,
       true,
       home,
       {exe / "data/maps.dat", home / "orlenta/data", shipped}},
      {"installed, no home known",
       false,
       false,
       fs::path(),
       {exe / "data/maps.dat", exe / "data", shipped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(exe / "bin");
    if (c.shipped_cloudflared) orlenta::testing::WriteFile(shipped, "#!/bin/sh\n");
    const Layout got = LayoutFor(exe, c.writable, c.home, "linux");
    EXPECT_EQ(got.BaseStore, c.want.BaseStore);
    EXPECT_EQ(got.DataDir, c.want.DataDir);
    EXPECT_EQ(got.Cloudflared, c.want.Cloudflared);
  }
}

TEST(Layout, UserDataHomeFollowsTheXdgRule) {
  const auto saved_xdg = platform::GetEnvironment("XDG_DATA_HOME");
  const auto saved_home = platform::GetEnvironment("HOME");
  struct Case {
    std::optional<std::string> xdg, home;
    fs::path want;
  };
  const Case cases[] = {
      {"/srv/data", "/home/op", "/srv/data"},
      {"relative/data", "/home/op", "/home/op/.local/share"},  // not absolute: ignored
      {std::nullopt, "/home/op", "/home/op/.local/share"},
      {std::nullopt, std::nullopt, fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.string());
    c.xdg ? platform::SetEnvironment("XDG_DATA_HOME", *c.xdg)
          : platform::RemoveEnvironment("XDG_DATA_HOME");
    c.home ? platform::SetEnvironment("HOME", *c.home) : platform::RemoveEnvironment("HOME");
    EXPECT_EQ(UserDataHome(), c.want);
  }
  saved_xdg ? platform::SetEnvironment("XDG_DATA_HOME", *saved_xdg)
            : platform::RemoveEnvironment("XDG_DATA_HOME");
  saved_home ? platform::SetEnvironment("HOME", *saved_home) : platform::RemoveEnvironment("HOME");
}

}  // namespace
}  // namespace orlenta::app
