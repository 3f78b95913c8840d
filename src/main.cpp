// The window application: builds the application object, opens the window
// on the embedded page and runs until the window closes. Takes no arguments.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "app/app.h"
#include "app/bindings.h"
#include "base/open_file_limit.h"
#include "config/deploy_settings.h"
#include "shell/embedded_texts.h"
#include "shell/gtk_shell.h"
#include "shell/page_files.h"

namespace {

using namespace orlenta;

// Set by the window tests so that WebKitWebDriver can drive this window.
bool automationRequested() {
  const char* value = std::getenv("ORLENTA_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

shell::WindowOptions windowOptions(app::App& application, const app::BindingTable& bindings,
                                   bool automation) {
  shell::WindowOptions options;
  options.Title = "Orlenta";
  options.Width = 1000;
  options.Height = 720;
  options.MinWidth = 880;
  options.MinHeight = 600;
  // The page's own background colour, opaque, so nothing else shows while it loads.
  options.Background = shell::Rgba{15, 17, 21, 255};
  options.Page = shell::EmbeddedPageFiles();
  options.Icon = shell::IconSvg();
  options.OnStartup = [&application](shell::Shell& ctx) { application.startup(ctx); };
  options.OnShutdown = [&application](shell::Shell& ctx) { application.shutdown(ctx); };
  options.Call = [&bindings](std::string_view name, const boost::json::array& args) {
    return bindings.Call(name, args);
  };
  options.Tiles = application.PageTileHandler();
  options.BridgeSettings = {{"defaultRemoteUrl", application.settings().DefaultRemoteURL}};
  options.Automation = automation;
  return options;
}

void reportStartFailure(const base::Error& error) {
  fmt::print(stderr, "启动失败: {}\n", error.text());
}

}  // namespace

int main() {
  // The tile server may hold many connections; failing to raise the limit
  // only means it serves fewer at once.
  (void)base::RaiseOpenFileLimit();
  const bool automation = automationRequested();
  auto settings = config::LoadDeploySettings();
  config::RemoveDeployEnvironment();
  if (!settings) {
    reportStartFailure(settings.error());
    return 0;
  }
  auto application = app::App::NewApp(std::move(*settings));
  if (auto locked = application->LockDataDir(); !locked) {
    reportStartFailure(locked.error());
    return 0;
  }
  app::BindingTable bindings = app::NewBindingTable(*application);
  if (auto run = shell::RunWindow(windowOptions(*application, bindings, automation)); !run) {
    reportStartFailure(run.error());
  }
  return 0;
}
