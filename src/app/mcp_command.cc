// korvo mcp: the MCP server on standard input and output.
#include <memory>
#include <string>
#include <vector>

#include "app/branding.h"
#include "app/builders.h"
#include "app/commands.h"
#include "base/format.h"
#include "base/log.h"
#include "mcp/mcp.h"
#include "runtime/runner.h"
#include "sysutil/console.h"
#include "sysutil/net.h"

namespace korvo::app {

int cmdMCP(const std::vector<std::string>& /*args*/) {
  // Standard output carries protocol messages only: the protocol writes to a private copy, and
  // descriptor 1 (the log, any library, every program a step starts) goes to standard error.
  auto out = sysutil::TakeStandardOutput();
  if (!out) {
    base::Log("korvo mcp: cannot take standard output: " + out.error());
    return 1;
  }
  // A client that goes away must end the loop with a failed write, not the process with a signal.
  sysutil::IgnoreBrokenPipe();
  base::Log(base::Sprintf("Starting %s MCP Server...", ProductName()));
  std::shared_ptr<const runtime::Runner> runner = buildRunner();
  const mcp::Server server{.runner = runner};
  const sysutil::Fd& fd = *out;
  mcp::ServeLines(server,
                  {.read = sysutil::ReadStandardInput, .write = [&fd](std::string_view line) {
                     return sysutil::WriteAll(fd, line).has_value();
                   }});
  return 0;
}

}  // namespace korvo::app
