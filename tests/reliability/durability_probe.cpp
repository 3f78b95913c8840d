// Runs one kind of file replacement in a scratch folder, so that a test can
// watch its file-system calls from outside (strace) and make them fail.
//   durability_probe append|record|clear|move-aside|recover <folder>
// Prints "ok", or the error's text, and exits 0 or 1. <folder>/data need not
// exist: making it is part of what is watched. append makes the store and
// appends to it in place; move-aside starts the application on an overlay of
// an unreadable format, which it moves aside; recover leaves an append cut
// short by its process's end and opens the store again.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "app/app.h"
#include "remote/remote_state.h"
#include "shell/shell.h"
#include "support/posix_child.h"
#include "tiles/store.h"

namespace {

using namespace orlenta;

tiles::Bytes Tile(std::string_view payload) {
  tiles::Bytes bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

constexpr std::string_view kDataKey = "0123456789abcdef0123456789abcdef";

// A window that shows nothing: the application runs only its startup and
// shutdown here.
class NoWindow final : public shell::Shell {
 public:
  void Emit(std::string_view, const boost::json::value&) override {}
  base::Result<std::string> OpenFileDialog(std::string_view,
                                           const std::vector<shell::FileFilter>&) override {
    return std::string();
  }
  void OpenURL(std::string_view) override {}
  void OpenFileURL(std::string_view) override {}
};

base::Status MoveAside(const std::filesystem::path& folder) {
  const std::filesystem::path data = folder / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "tiles.dat") << "an old format";
  config::DeploySettings settings = config::DefaultDeploySettings();
  settings.DataKey = kDataKey;
  NoWindow window;
  auto app = app::App::NewApp(settings,
                              app::AppOptions{data, folder / "bin" / "cloudflared", "127.0.0.1:0"});
  app->startup(window);
  app->shutdown(window);
  if (!std::filesystem::exists(data / "tiles.dat.bak"))
    return base::Fail("the overlay was not moved aside");
  return base::Ok();
}

base::Status Run(std::string_view op, const std::filesystem::path& folder) {
  if (op == "move-aside") return MoveAside(folder);
  const std::filesystem::path data = folder / "data";
  if (op == "record") {
    if (auto s = tiles::WriteRemoteStateFile(data / "remote-state.json", "{\"first\": 1}"); !s)
      return s;
    return tiles::WriteRemoteStateFile(data / "remote-state.json", "{\"second\": 2}");
  }
  auto store =
      tiles::Store::OpenStore(data / "tiles.dat", tiles::StoreKey{std::string(kDataKey), {}});
  if (!store) return std::unexpected(store.error());
  if (auto s = (*store)->Append({{"m/1/0/0.webp", Tile("first")}}); !s) return s;
  if (op == "clear") return (*store)->Clear();
  if (op == "recover") {
    const pid_t child = ::fork();
    if (child == 0) {
      (void)(*store)->Stage({{"m/1/0/1.webp", Tile("never committed")}});
      std::_Exit(0);  // as a crash would end it: no commit, no rollback
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return base::Fail("fork failed");
    auto reopened =
        tiles::Store::OpenStore(data / "tiles.dat", tiles::StoreKey{std::string(kDataKey), {}});
    if (!reopened) return std::unexpected(reopened.error());
    if ((*reopened)->Count() != 1) return base::Fail("the cut append is visible");
    return base::Ok();
  }
  return (*store)->Append({{"m/1/0/1.webp", Tile("second")}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: durability_probe append|record|clear|move-aside|recover <folder>\n", stderr);
    return 2;
  }
  const auto done = Run(argv[1], argv[2]);
  std::puts(done ? "ok" : done.error().text().c_str());
  return done ? 0 : 1;
}
