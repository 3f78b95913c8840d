// Runs one kind of file replacement in a scratch folder, so that a test can
// watch its file-system calls from outside (strace) and make them fail.
//   durability_probe rewrite|record|clear <folder>
// Prints "ok", or the error's text, and exits 0 or 1. <folder>/data need not
// exist: making it is part of what is watched.
#include <cstdio>
#include <string_view>

#include "remote/remote_state.h"
#include "tiles/store.h"

namespace {

using namespace orlenta;

tiles::Bytes Tile(std::string_view payload) {
  tiles::Bytes bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

base::Status Run(std::string_view op, const std::filesystem::path& folder) {
  const std::filesystem::path data = folder / "data";
  if (op == "record") {
    if (auto s = tiles::writeRemoteStateFile(data / "remote-state.json", "{\"first\": 1}"); !s) return s;
    return tiles::writeRemoteStateFile(data / "remote-state.json", "{\"second\": 2}");
  }
  auto store = tiles::Store::OpenStore(data / "tiles.dat", tiles::StoreKey{"0123456789abcdef0123456789abcdef", {}});
  if (!store) return std::unexpected(store.error());
  if (auto s = (*store)->Append({{"m/1/0/0.webp", Tile("first")}}); !s) return s;
  if (op == "clear") return (*store)->Clear();
  return (*store)->Append({{"m/1/0/1.webp", Tile("second")}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: durability_probe rewrite|record|clear <folder>\n", stderr);
    return 2;
  }
  const auto done = Run(argv[1], argv[2]);
  std::puts(done ? "ok" : done.error().text().c_str());
  return done ? 0 : 1;
}
