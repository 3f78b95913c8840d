/*
 * Turns a command line into one call of a command function and an exit status. The arguments are
 * first split into the settings option, which goes into the context, and the rest, whose first
 * word is looked up in a constant table. The same table supplies the general usage text and each
 * command's own help, so a command is described and dispatched from one entry. Requests for the
 * version or for help are answered before any command runs.
 */
#include "store_tool.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace orlenta::tools {
namespace {

// One row of the command table. The views point at string literals, which live as long as the
// program, so nothing here owns memory. `Run` returns the exit status that the tool passes on.
struct Command {
  std::string_view Name;
  std::string_view Synopsis;  // the arguments, after the command's name
  std::string_view Summary;   // one line for the list of commands
  std::string_view Help;      // what `<command> --help` adds below the usage line
  CommandFn Run;
};

// The usage text lists the commands in this order, and lookup stops at the first equal name, so
// names must differ. Adjacent literals join into one `Help`, while commas separate the fields. The
// quality range and the default of 90 in the help of `pack` and `import` repeat what SourceOptions
// holds, and must change together with it.
constexpr Command kCommands[] = {
    {"pack", "SRC -o OUT [--map NAME] [--convert [--quality N]]",
     "build a store from a folder, zip, MBTiles or PMTiles file of tiles",
     "Builds a new store OUT from SRC: a folder or a zip of <map>/<z>/<x>/<y>.webp tiles, or an\n"
     "MBTiles or PMTiles file of one map. The import's rules for single tiles apply (4 MiB a\n"
     "tile; other files are skipped, unreadable or non-WebP ones fail); the tiles are\n"
     "enciphered with the configured data key. OUT must not exist.\n"
     "  -o, --output OUT   the store to write\n"
     "  --map NAME         the map of an MBTiles or PMTiles file (default: its name metadata,\n"
     "                     else the file's name)\n"
     "  --convert          turn PNG and JPEG tiles into WebP (PNG lossless, transparency kept);\n"
     "                     without it they fail\n"
     "  --quality N        the WebP quality of converted JPEG tiles, 0-100 (default 90)\n",
     CmdPack},
    {"import", "STORE PACKAGE [--map NAME] [--convert [--quality N]]",
     "append a zip package, a folder, an MBTiles or PMTiles file to a store",
     "Appends the tiles of PACKAGE (a zip package, a folder of tiles, or an MBTiles or PMTiles\n"
     "file of one map) to STORE as the window's import does, creating STORE when it does not\n"
     "exist; progress on standard error. Exit status 1 when nothing was imported.\n"
     "  --map NAME         the map of an MBTiles or PMTiles file (as for pack)\n"
     "  --convert          turn PNG and JPEG tiles into WebP; without it they fail\n"
     "  --quality N        the WebP quality of converted JPEG tiles, 0-100 (default 90)\n",
     CmdImport},
    {"compact", "STORE", "rewrite a store without the bytes no tile refers to",
     "Rewrites STORE keeping only the bytes its index refers to (tiles replaced or removed and\n"
     "the indexes of earlier writes go), through a new file renamed over it; prints what it\n"
     "reclaimed.\n",
     CmdCompact},
    {"export", "STORE OUT.mbtiles|OUT.pmtiles [--map NAME]",
     "write the tiles of a store as an MBTiles or PMTiles file",
     "Writes every tile of STORE (or of its map NAME) as it is, WebP and plain, into an MBTiles\n"
     "or PMTiles file (told by OUT's extension) for other tools and static hosting, with the\n"
     "map's name, zoom range, bounds and center; a PMTiles file holds each distinct tile once.\n"
     "OUT is replaced only when complete.\n"
     "  --map NAME         the map to write; needed when STORE holds several\n",
     CmdExport},
    {"list", "STORE", "tile keys and sizes, then tiles per map",
     "Prints every tile key with its size in key order, then the tiles per map and the totals,\n"
     "and the data bytes no tile refers to (what compact reclaims).\n",
     CmdList},
    {"get", "STORE KEY", "write one plain tile to standard output",
     "Deciphers the tile KEY (for example demo/3/4/5.webp) to standard output.\n", CmdGet},
    {"check", "STORE", "decipher every tile and count those that are not WebP",
     "Deciphers every tile and counts those that cannot be read or are not WebP; a wrong\n"
     "data key shows as every tile not WebP. Exit status 1 when any is.\n",
     CmdCheck},
    {"serve", "STORE [--overlay STORE] [--listen ADDR] [--public-url URL] [--traffic]",
     "answer tile requests over HTTP without the window",
     "Answers tile requests from STORE (and an overlay in front of it) over HTTP, as the\n"
     "window's localhost:8080 does, until SIGINT or SIGTERM.\n"
     "  --overlay STORE    a second store, looked up first\n"
     "  --listen ADDR      host:port to listen on (default localhost:8080; port 0: any free)\n"
     "  --public-url URL   where clients reach this server, for the addresses in TileJSON\n"
     "                     (default: from the request's X-Forwarded-* or Host fields)\n"
     "  --traffic          count the answers per map and print them when it stops\n",
     CmdServe},
};

// The stream is the caller's choice: `out` when help was asked for, `err` after wrong usage, so
// that an error never mixes usage text into a command's results.
void printUsage(std::ostream& to) {
  to << "usage: orlenta-store [--settings FILE] <command> [arguments]\n"
        "       orlenta-store <command> --help\n"
        "       orlenta-store --version\n"
        "commands:\n";
  for (const auto& c : kCommands) {
    // Gives two lines a command: `compact STORE` indented by two spaces, then its summary indented
    // by six.
    to << fmt::format("  {} {}\n      {}\n", c.Name, c.Synopsis, c.Summary);
  }
  to << "options:\n"
        "  --settings FILE   deployment settings to read instead of deploy.yaml beside the\n"
        "                    executable\n"
        "The data key and counter block come from the settings (data_key, data_iv), each\n"
        "overridable by ORLENTA_DATA_KEY / ORLENTA_DATA_IV. Exit status: 0 success, 1 failure,\n"
        "2 wrong usage.\n";
}

void printCommandHelp(std::ostream& to, const Command& command) {
  // `Help` ends with its own newline, so none is added after it.
  to << "usage: orlenta-store [--settings FILE] " << command.Name << " " << command.Synopsis << "\n"
     << command.Help;
}

// Looks at every argument, not just the first, so `pack SRC --help` prints help and builds
// nothing.
bool asksForHelp(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

}  // namespace

int RunStoreTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 std::map<std::string, std::string> env) {
  // The context holds references to both streams and takes over the environment map. Its last
  // field, the settings file, starts empty, which stands for the default file.
  ToolContext ctx{out, err, std::move(env), {}};
  std::vector<std::string> rest;
  // Takes the settings option out wherever it stands, before or after the command, so the commands
  // need not know it. `pack --settings a.yaml SRC -o OUT` leaves `pack SRC -o OUT`. When it is
  // given twice, the last one counts.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--settings") {
      // Checked before `++i` below, which would otherwise step past the end of `args`.
      if (i + 1 >= args.size()) {
        err << "orlenta-store: --settings needs a file\n";
        return 2;
      }
      ctx.SettingsFile = args[++i];
    } else if (args[i].starts_with("--settings=")) {
      // Keeps what follows the equals sign; `--settings=` with nothing after it leaves the default
      // file in force.
      ctx.SettingsFile = args[i].substr(std::string_view("--settings=").size());
    } else {
      rest.push_back(args[i]);
    }
  }
  // Counts only when it stands alone; with further arguments it falls through to the lookup and is
  // refused as an unknown command.
  if (rest.size() == 1 && rest[0] == "--version") {
    out << "orlenta-store " << ORLENTA_VERSION << "\n";
    return 0;
  }
  // From here on `rest` has at least one element, which the reads of `rest[0]` and `subspan(1)`
  // below rely on.
  if (rest.empty()) {
    printUsage(err);
    return 2;
  }
  if (rest[0] == "help" || rest[0] == "--help" || rest[0] == "-h") {
    printUsage(out);
    return 0;
  }
  for (const auto& c : kCommands) {
    if (rest[0] != c.Name) continue;
    // A view into `rest`, without the command's name. `rest` lives until this function returns, so
    // the view holds for the whole run of the command.
    const auto command_args = std::span(rest).subspan(1);
    // Asked before `Run`, so help needs no settings, key or store.
    if (asksForHelp(command_args)) {
      printCommandHelp(out, c);
      return 0;
    }
    return c.Run(ctx, command_args);
  }
  // Reached only when no row matched, since a match returns from inside the loop.
  err << "orlenta-store: unknown command \"" << rest[0] << "\"\n";
  printUsage(err);
  return 2;
}

}  // namespace orlenta::tools
