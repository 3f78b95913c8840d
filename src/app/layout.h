// Where the program's files are. The archive distribution keeps everything
// beside the executable. An installed package's folder (/opt/orlenta) is not
// the user's: the base store is still read from beside the executable, but
// what the program writes (the overlay, the remote record, the lock and a
// downloaded cloudflared) goes to the user's data folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace orlenta::app {

struct Layout {
  std::filesystem::path BaseStore;    // data/maps.dat beside the executable
  std::filesystem::path DataDir;      // overlay, remote record, lock
  std::filesystem::path Cloudflared;  // where it is looked for, and downloaded to
};

// The layout for an executable in `exe_dir`. With `exe_dir_writable`,
// everything beside it. Otherwise the data folder is
// `user_data_home`/orlenta/data, and cloudflared the one at
// bin/<system>/cloudflared beside the executable when it is there, else
// `user_data_home`/orlenta/bin/<system>/cloudflared.
Layout LayoutFor(const std::filesystem::path& exe_dir, bool exe_dir_writable,
                 const std::filesystem::path& user_data_home, std::string_view system);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share;
// empty when neither is known.
std::filesystem::path UserDataHome();

}  // namespace orlenta::app
