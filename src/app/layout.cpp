#include "app/layout.h"

#include <string>

#include "platform/environment.h"
#include "tunnel/download.h"

namespace orlenta::app {
namespace fs = std::filesystem;

Layout LayoutFor(const fs::path& exe_dir, bool exe_dir_writable, const fs::path& user_data_home,
                 std::string_view system) {
  const fs::path binary =
      fs::path("bin") / std::string(system) / tunnel::CloudflaredBinaryName(system);
  Layout layout{exe_dir / "data" / "maps.dat", exe_dir / "data", exe_dir / binary};
  if (exe_dir_writable || user_data_home.empty()) return layout;
  const fs::path own = user_data_home / "orlenta";
  layout.DataDir = own / "data";
  if (!tunnel::FileExists(layout.Cloudflared)) layout.Cloudflared = own / binary;
  return layout;
}

fs::path UserDataHome() {
  if (auto xdg = platform::GetEnvironment("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  if (auto home = platform::GetEnvironment("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".local" / "share";
  }
  return {};
}

}  // namespace orlenta::app
