// A stored tile as a reply body, deciphered piece by piece as the client
// takes it. It holds the generation that answered (the store and the file
// handle of the tile), so the bytes stay readable until the reply ends,
// whatever writers install meanwhile.
#pragma once

#include <memory>

#include "base/http_reply.h"
#include "tiles/store.h"

namespace orlenta::tiles {

class TileBody final : public base::BodySource {
 public:
  TileBody(std::shared_ptr<const Store> store, Store::Located tile)
      : store_(std::move(store)), tile_(std::move(tile)) {}

  std::uint64_t Size() const override { return tile_.Entry.Size; }
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return store_->ReadPart(tile_, offset, out);
  }

 private:
  const std::shared_ptr<const Store> store_;
  const Store::Located tile_;
};

}  // namespace orlenta::tiles
