// The window application: builds the application object, opens the window
// on the embedded page and runs until the window closes. Takes no arguments
// but --help and --version. Exit status: 0 after the window closed, 1 when it
// could not start, 2 for wrong usage.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "app/app.h"
#include "app/bindings.h"
#include "app/layout.h"
#include "base/files.h"
#include "base/open_file_limit.h"
#include "config/deploy_settings.h"
#include "platform/folder_access.h"
#include "shell/embedded_texts.h"
#include "shell/gtk_shell.h"
#include "shell/page_files.h"
#include "tunnel/download.h"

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
  options.BridgeSettings = {{"defaultRemoteUrl", application.settings().DefaultRemoteURL},
                            {"lastRemoteUrl", application.LastRemoteAddress()}};
  options.Automation = automation;
  return options;
}

constexpr std::string_view kUsage =
    "usage: orlenta [--help | --version]\n"
    "Opens the Orlenta window: serves the map tiles of data/maps.dat (and the imported ones of\n"
    "data/tiles.dat) on localhost:8080 and publishes them through a cloudflared tunnel.\n"
    "Deployment settings: deploy.yaml beside the program, each overridable by ORLENTA_<SETTING>;\n"
    "tunnel: config/tunnel.yaml in the working directory.\n"
    "Exit status: 0 after the window closed, 1 when it could not start, 2 for wrong usage.\n";

// Everything beside the executable, unless its folder is not the user's
// (an installed package): then what the program writes goes to the user's
// data folder. Without the executable's path the defaults report that.
app::AppOptions installedOptions() {
  app::AppOptions options;
  auto exe = base::ExecutablePath();
  if (!exe) return options;
  const std::filesystem::path folder = exe->parent_path();
  const app::Layout layout =
      app::LayoutFor(folder, platform::CanWriteFolder(folder), app::UserDataHome(),
                     tunnel::AcquisitionPlatform().System);
  options.BaseStore = layout.BaseStore;
  options.DataDir = layout.DataDir;
  options.CloudflaredPath = layout.Cloudflared;
  return options;
}

// A launcher or supervisor must see a start that failed as a failure.
int reportStartFailure(const base::Error& error) {
  fmt::print(stderr, "启动失败: {}\n", error.text());
  return 1;
}

// The exit status for the arguments other than the program's name, or
// nullopt when they ask for the window.
std::optional<int> answerArguments(std::span<char*> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0];
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    fmt::print(stdout, "{}", kUsage);
    return 0;
  }
  if (args.size() == 1 && first == "--version") {
    fmt::print(stdout, "orlenta {}\n", ORLENTA_VERSION);
    return 0;
  }
  fmt::print(stderr, "orlenta: unknown argument \"{}\"\n{}", first, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = answerArguments(std::span(argv + 1, argv + argc))) return *answered;
  // The tile server may hold many connections; failing to raise the limit
  // only means it serves fewer at once.
  (void)base::RaiseOpenFileLimit();
  const bool automation = automationRequested();
  auto settings = config::LoadDeploySettings();
  config::RemoveDeployEnvironment();
  if (!settings) return reportStartFailure(settings.error());
  auto application = app::App::NewApp(std::move(*settings), installedOptions());
  if (auto locked = application->LockDataDir(); !locked) return reportStartFailure(locked.error());
  app::BindingTable bindings = app::NewBindingTable(*application);
  if (auto run = shell::RunWindow(windowOptions(*application, bindings, automation)); !run) {
    return reportStartFailure(run.error());
  }
  return 0;
}
