#include <iostream>

#include "base/open_file_limit.h"
#include "config/deploy_settings.h"
#include "platform/console.h"
#include "store_tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // `get` writes a tile's bytes, which must pass as they are.
  orlenta::platform::SetBinaryStandardOutput();
  // `serve` may hold many connections; failing to raise the limit only
  // means it serves fewer at once.
  (void)orlenta::base::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Read once, then gone from the environment and from the process's
  // original block: `serve` runs for months beside other users' processes.
  auto env = orlenta::config::DeployEnvironment();
  orlenta::config::RemoveDeployEnvironment();
  const int status = orlenta::tools::RunStoreTool(args, std::cout, std::cerr, std::move(env));
  std::cout.flush();
  return status;
}
