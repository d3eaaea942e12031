// The commands that register the engine with desktop AI clients, remove it, and report both.
#include <algorithm>
#include <iostream>

#include "app/commands.h"
#include "mcp/setup.h"

namespace korvo::app {
namespace {

bool silentFlag(const std::vector<std::string>& args) {
  return std::ranges::any_of(args,
                             [](const std::string& a) { return a == "--silent" || a == "-s"; });
}

}  // namespace

int cmdSetupMCP(const std::vector<std::string>& args) {
  return mcp::RunSetup(silentFlag(args), std::cout);
}

int cmdUninstallMCP(const std::vector<std::string>& args) {
  return mcp::RunUninstall(silentFlag(args), std::cout);
}

int cmdMCPStatus(const std::vector<std::string>& /*args*/) {
  mcp::PrintStatus(std::cout);
  return 0;
}

}  // namespace korvo::app
