// A scratch world for the application object: a working folder (where
// config/tunnel.yaml is looked for), a data folder, a stand-in cloudflared
// script, and helpers to make stores and wait for log lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "fake_shell.h"
#include "support/eventually.h"
#include "support/expect_ok.h"
#include "support/scratch_dir.h"
#include "support/test_files.h"
#include "tiles/store.h"

namespace orlenta::app::testing {

namespace fs = std::filesystem;
using ::orlenta::testing::ReadFile;
using ::orlenta::testing::WriteFile;

inline config::DeploySettings TestSettings() {
  config::DeploySettings settings = config::DefaultDeploySettings();
  settings.DataKey = "0123456789abcdefghijklmnopqrstuv";
  for (std::size_t i = 0; i < settings.DataIV.size(); ++i)
    settings.DataIV[i] = static_cast<std::uint8_t>(i);
  settings.DefaultTunnelToken = "default-token";
  settings.DefaultPublicHost = "default.example.test";
  settings.DefaultViewerURL = "https://default.example.test/viewer/";
  // Nothing may reach the internet: a download attempt fails at once.
  settings.ReleaseDownloadBase = "http://127.0.0.1:9/releases";
  settings.ReleaseAPIBase = "http://127.0.0.1:9/api";
  settings.DownloadMirrors.clear();
  return settings;
}

inline std::vector<std::string> Messages(const std::vector<logbus::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Level + " " + e.Message);
  return out;
}

// A tile that passes the WebP signature check.
inline tiles::Bytes WebP(std::string_view payload) {
  std::string text = std::string("RIFF\0\0\0\0WEBP", 12) + std::string(payload);
  return tiles::Bytes(text.begin(), text.end());
}

class AppFixture : public ::testing::Test {
 public:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories(data());
  }
  void TearDown() override {
    if (app_) app_->shutdown(shell_);
    app_.reset();
    fs::current_path(previous_);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path cloudflared() const { return dir_ / "bin" / "cloudflared"; }

  tiles::StoreKey Key() const {
    auto s = TestSettings();
    return tiles::StoreKey{s.DataKey, s.DataIV};
  }
  // A key of the right length that is not the settings' one.
  tiles::StoreKey WrongKey() const {
    tiles::StoreKey key = Key();
    std::reverse(key.Key.begin(), key.Key.end());
    return key;
  }

  // A store of `tiles`, enciphered with `key` or else the settings' key.
  void WriteStore(const fs::path& path, const std::map<std::string, tiles::Bytes>& tiles,
                  const std::optional<tiles::StoreKey>& key = std::nullopt) {
    auto store = tiles::Store::OpenStore(path, key.value_or(Key()));
    ASSERT_OK(store);
    ASSERT_OK((*store)->Append(tiles));
    ASSERT_OK((*store)->Close());
  }

  // A stand-in that runs until it is killed.
  void InstallCloudflared() {
    WriteFile(cloudflared(), "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(cloudflared(), fs::perms(0755));
  }

  void WriteConfig(const std::string& text) { WriteFile(dir_ / "config" / "tunnel.yaml", text); }

  // Builds the application on the scratch folders and runs startup.
  App& Start() {
    app_ = App::NewApp(TestSettings(), AppOptions{data(), cloudflared(), "127.0.0.1:0"});
    app_->startup(shell_);
    return *app_;
  }

  // Waits (generously) for a log entry "<level> <message>" that starts with `prefix`.
  bool WaitForLog(std::string_view prefix) { return WaitForAnyLog({prefix}); }

  bool WaitForAnyLog(std::initializer_list<std::string_view> prefixes) {
    return ::orlenta::testing::Eventually([&] {
      for (const auto& line : Messages(app_->GetLogs())) {
        for (auto prefix : prefixes) {
          if (line.starts_with(prefix)) return true;
        }
      }
      return false;
    });
  }

  // The base loading task has ended once its failure is logged or, after a
  // load, the outcome of looking for cloudflared (a failed download ends
  // with where to put it by hand).
  bool WaitForLoader() {
    return WaitForAnyLog({"error 加载瓦片失败：", "info 已找到本地 cloudflared",
                          "info 未能下载 cloudflared：可将 cloudflared "});
  }

  std::vector<std::string> Log() const { return Messages(app_->GetLogs()); }

  fs::path previous_;
  ::orlenta::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  FakeShell shell_;
  std::unique_ptr<App> app_;
};

}  // namespace orlenta::app::testing
