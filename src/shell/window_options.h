// What the process entry gives the window shell: the window's look, the
// page, the hooks and the bound operations.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/http_reply.h"
#include "shell/page_files.h"
#include "shell/shell.h"

namespace orlenta::shell {

struct Rgba {
  std::uint8_t R = 0, G = 0, B = 0, A = 255;
};

// Runs one bound operation by name with the page's JSON arguments; an error
// rejects the page's call with the error's text. Called on worker threads,
// several at a time.
using CallHandler = std::function<base::Result<boost::json::value>(std::string_view name,
                                                                   const boost::json::array& args)>;

struct WindowOptions {
  std::string Title;
  int Width = 0;
  int Height = 0;
  int MinWidth = 0;
  int MinHeight = 0;
  Rgba Background;
  // The window's icon: an image GdkPixbuf reads (SVG included); empty
  // leaves the desktop's default.
  std::string_view Icon;
  std::span<const PageFile> Page;  // must hold index.html
  // Called once on the window's thread after the window exists and before
  // the page loads; the shell it gets stays valid until OnShutdown has
  // returned and every bound operation has ended.
  std::function<void(Shell&)> OnStartup;
  // Called once on the window's thread after the window has closed and no
  // new bound operation starts; those still running end on their own
  // (OnShutdown tells them to), and the shell waits for them afterwards.
  std::function<void(Shell&)> OnShutdown;
  CallHandler Call;
  // Answers the page's requests under app://localhost/tiles/ with the path
  // after "tiles" ("/<map>/<z>/<x>/<y>.webp"), on a call worker: nullopt is
  // a 404. Unset, every such request is a 404.
  base::HttpHandler Tiles;
  boost::json::object BridgeSettings;  // window.orlentaBridge.settings
  // Lets a WebDriver session drive this window (tests only).
  bool Automation = false;
};

}  // namespace orlenta::shell
