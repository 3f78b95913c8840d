// Shared set-up of the remote updater tests: a temporary data folder, small
// base and overlay stores, and a tile server on 127.0.0.1.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/remote.h"
#include "remote/remote_internal.h"
#include "support/remote_test_server.h"
#include "tiles/store.h"

namespace orlenta::tiles::fixtures {

inline Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "remote-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    statePath = dir / "data" / "remote-state.json";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static StoreKey key() {
    StoreKey k;
    k.Key = "0123456789abcdef0123456789abcdef";
    for (std::size_t i = 0; i < k.IV.size(); ++i) k.IV[i] = static_cast<std::uint8_t>(i * 7);
    return k;
  }

  std::shared_ptr<Store> makeStore(const std::string& name, const std::map<std::string, std::string>& tiles) {
    auto store = Store::OpenStore(dir / "data" / name, key());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
    if (!store) return nullptr;
    if (!tiles.empty()) {
      std::map<std::string, Bytes> bytes;
      for (const auto& [k, v] : tiles) bytes[k] = toBytes(v);
      auto appended = (*store)->Append(bytes);
      EXPECT_TRUE(appended.has_value()) << (appended ? "" : appended.error().text());
    }
    return *store;
  }

  // An updater over the given stores whose retry waits are recorded, not slept.
  std::unique_ptr<RemoteUpdater> updater(std::shared_ptr<Store> base, std::shared_ptr<Store> overlay = nullptr) {
    auto made = NewRemoteUpdater(std::move(base), std::move(overlay), statePath);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    if (!made) return nullptr;
    (*made)->setRetryWait([this](std::chrono::milliseconds d) {
      std::lock_guard lock(waitsMu);
      waits.push_back(d);
    });
    return std::move(*made);
  }

  // The server path of a tile key beneath tilesBase().
  static std::string at(const std::string& key) { return "/tiles/" + key; }
  std::string tilesBase() const { return server.base() + "/tiles/"; }
  void serve(const std::string& key, FakeTile tile) { server.put(at(key), std::move(tile)); }

  std::vector<std::chrono::milliseconds> recordedWaits() {
    std::lock_guard lock(waitsMu);
    return waits;
  }

  std::filesystem::path dir;
  std::filesystem::path statePath;
  RemoteTestServer server;
  std::mutex waitsMu;  // guards waits
  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace orlenta::tiles::fixtures
