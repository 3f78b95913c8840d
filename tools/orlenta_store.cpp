#include <iostream>

#include "config/deploy_settings.h"
#include "store_tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = orlenta::tools::RunStoreTool(args, std::cout, std::cerr,
                                                  orlenta::config::DeployEnvironment());
  std::cout.flush();
  return status;
}
