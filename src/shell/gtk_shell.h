// The desktop shell on Linux: one GTK window holding a WebKitGTK view that
// shows the embedded page, carries its calls to the bound operations and
// delivers events to it.
#pragma once

#include "base/error.h"
#include "shell/window_options.h"

namespace orlenta::shell {

// Opens the window and runs until it has closed and the shutdown hook has
// returned. Fails when no window can be opened (no display, say); the
// hooks are not called then.
base::Status RunWindow(const WindowOptions& options);

}  // namespace orlenta::shell
