// Shared set-up of the remote updater tests: a temporary data folder, small
// base and overlay stores, and a tile server on 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/remote.h"
#include "remote/remote_internal.h"
#include "support/expect_ok.h"
#include "support/remote_test_server.h"
#include "support/scratch_dir.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"

namespace orlenta::tiles::fixtures {

class RemoteTest : public ::testing::Test {
 protected:
  static StoreKey key() {
    StoreKey k;
    k.Key = "0123456789abcdef0123456789abcdef";
    for (std::size_t i = 0; i < k.IV.size(); ++i) k.IV[i] = static_cast<std::uint8_t>(i * 7);
    return k;
  }

  std::shared_ptr<Store> makeStore(const std::string& name,
                                   const std::map<std::string, std::string>& tiles) {
    auto store = Store::OpenStore(dir / "data" / name, key());
    EXPECT_OK(store);
    if (!store) return nullptr;
    if (!tiles.empty()) {
      std::map<std::string, Bytes> bytes;
      for (const auto& [k, v] : tiles) bytes[k] = ToBytes(v);
      auto appended = (*store)->Append(bytes);
      EXPECT_OK(appended);
    }
    return *store;
  }

  // An updater over the given stores whose retry waits are recorded, not slept.
  std::unique_ptr<RemoteUpdater> updater(std::shared_ptr<Store> base,
                                         std::shared_ptr<Store> overlay = nullptr) {
    auto made = NewRemoteUpdater(std::move(base), std::move(overlay), statePath);
    EXPECT_OK(made);
    if (!made) return nullptr;
    (*made)->SetRetryWait([this](std::chrono::milliseconds d) {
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

  ::orlenta::testing::ScratchDir scratch;
  const std::filesystem::path dir = scratch.path();
  const std::filesystem::path statePath = dir / "data" / "remote-state.json";
  RemoteTestServer server;
  std::mutex waitsMu;  // guards waits
  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace orlenta::tiles::fixtures
