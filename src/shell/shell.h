// What the application object needs from the desktop shell that hosts its
// page: carrying events to the page, the open-file dialog, and handing
// addresses to the system. The GTK window implements it; tests use a fake.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace orlenta::shell {

// One entry of the open-file dialog's filter list, e.g. {"地图资源包 (*.zip)", "*.zip"}.
struct FileFilter {
  std::string DisplayName;
  std::string Pattern;  // one pattern, or several joined by ";": "*.zip;*.mbtiles"
};

// Every method may be called from any thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Sends the named event with one JSON payload to the page. Never waits for
  // the page; events are delivered in the order they were emitted.
  virtual void Emit(std::string_view event, const boost::json::value& payload) = 0;

  // Shows the open-file dialog and waits for the operator's answer: the chosen
  // file's path, or the empty string when the dialog was cancelled or
  // dismissed. Must not be called on the window's own thread.
  virtual base::Result<std::string> OpenFileDialog(std::string_view title,
                                                   const std::vector<FileFilter>& filters) = 0;

  // Opens a web address in the default browser if it passes the shell's own
  // address check (CheckExternalURL). A refused or failed address goes to the
  // shell's own log (standard error); nothing is reported back.
  virtual void OpenURL(std::string_view url) = 0;

  // Has the system's handler for file URLs show `url` (file:///...), without
  // the address check. Failures are not reported back.
  virtual void OpenFileURL(std::string_view url) = 0;
};

}  // namespace orlenta::shell
