#include "store_tool.h"

#include <string_view>

namespace orlenta::tools {
namespace {

struct Command {
  std::string_view Name;
  std::string_view Usage;
  CommandFn Run;
};

constexpr Command kCommands[] = {
    {"pack", "pack SRC -o OUT     build a store from a folder or zip of map/z/x/y.webp tiles",
     CmdPack},
    {"import",
     "import STORE PACKAGE\n"
     "                      append a zip package or a folder of tiles to STORE as the\n"
     "                      window's import does (progress on standard error)",
     CmdImport},
    {"list", "list STORE          tile keys and sizes, then tiles per map", CmdList},
    {"get", "get STORE KEY       write one plain tile to standard output", CmdGet},
    {"check", "check STORE         decipher every tile and count those that are not WebP",
     CmdCheck},
    {"serve",
     "serve STORE [--overlay STORE] [--listen ADDR] [--traffic]\n"
     "                      answer tile requests over HTTP (default localhost:8080) until\n"
     "                      SIGINT/SIGTERM; --traffic prints the replies per map then",
     CmdServe},
};

void printUsage(std::ostream& err) {
  err << "usage: orlenta-store [--settings FILE] <command> [arguments]\n"
         "       orlenta-store --version\n";
  for (const auto& c : kCommands) err << "  " << c.Usage << "\n";
  err << "The data key and counter block come from deploy.yaml beside the executable (or FILE),\n"
         "each overridable by ORLENTA_DATA_KEY / ORLENTA_DATA_IV.\n";
}

}  // namespace

int RunStoreTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 std::map<std::string, std::string> env) {
  ToolContext ctx{out, err, std::move(env), {}};
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--settings") {
      if (i + 1 >= args.size()) {
        err << "orlenta-store: --settings needs a file\n";
        return 2;
      }
      ctx.SettingsFile = args[++i];
    } else if (args[i].starts_with("--settings=")) {
      ctx.SettingsFile = args[i].substr(std::string_view("--settings=").size());
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.size() == 1 && rest[0] == "--version") {
    out << "orlenta-store " << ORLENTA_VERSION << "\n";
    return 0;
  }
  if (rest.empty() || rest[0] == "help" || rest[0] == "--help" || rest[0] == "-h") {
    printUsage(err);
    return rest.empty() ? 2 : 0;
  }
  for (const auto& c : kCommands) {
    if (rest[0] == c.Name) return c.Run(ctx, std::span(rest).subspan(1));
  }
  err << "orlenta-store: unknown command \"" << rest[0] << "\"\n";
  printUsage(err);
  return 2;
}

}  // namespace orlenta::tools
