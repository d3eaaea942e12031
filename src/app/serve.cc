// The serve command: start-up of the dashboard server in its fixed order.
#include "app/serve.h"

#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/branding.h"
#include "app/builders.h"
#include "app/cli.h"
#include "base/format.h"
#include "base/log.h"
#include "cron/daemon.h"
#include "cron/run_fn.h"
#include "cron/watcher.h"
#include "dashboard/api_token.h"
#include "dashboard/apiguard.h"
#include "dashboard/drop_routes.h"
#include "dashboard/http_server.h"
#include "dashboard/mcp_routes.h"
#include "dashboard/routes.h"
#include "dashboard/update_check.h"
#include "mcp/mcp.h"
#include "netguard/guard.h"
#include "runtime/runner.h"
#include "sysutil/browser.h"
#include "workspace/workspace.h"

namespace korvo::app {
namespace {

constexpr int kFirstPort = 9010;
constexpr int kLastPort = 9090;

int fail(const std::string& line) {
  std::cerr << line << "\n";
  return 1;
}

// The argument after the last "--port", or nullopt.
std::optional<std::string> portArgument(const std::vector<std::string>& args) {
  std::optional<std::string> port;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") port = args[i + 1];
  }
  return port;
}

std::string secondsSinceEpoch() {
  using namespace std::chrono;
  return std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

void startGreeting(const std::string& address) {
  std::thread([address] {
    try {
      // Discovery of local AI servers comes first here once it is built; the browser opens
      // after it, honouring KORVO_NO_OPEN_BROWSER.
      if (auto opened = sysutil::OpenBrowser(address); !opened) base::Log(opened.error());
    } catch (...) {
      // Nothing to do: opening the browser is a courtesy; the server goes on without it.
    }
  }).detach();
}

}  // namespace

int cmdServe(const std::vector<std::string>& args) {
  const std::string started_at = secondsSinceEpoch();

  // 1. The update check, on a task of its own.
  dashboard::startUpdateCheckLoop(dashboard::updateURL());

  // 2. The port: bound now, so a browser opened below waits in the queue until serving starts.
  dashboard::HTTPServer server;
  int port = 0;
  if (std::optional<std::string> given = portArgument(args)) {
    const char* end = given->data() + given->size();
    auto [ptr, ec] = std::from_chars(given->data(), end, port);
    if (given->empty() || ec != std::errc() || ptr != end) {
      return fail(base::Sprintf("korvo serve: invalid port %q", *given));
    }
    Status bound =
        port < 1 || port > 65535 ? Status(std::unexpected("port out of range")) : server.Bind(port);
    if (!bound) {
      return fail(
          base::Sprintf("korvo serve: could not bind specified port %d: %v", port, bound.error()));
    }
  } else {
    for (port = kFirstPort; port <= kLastPort; ++port) {
      if (server.Bind(port)) break;
    }
    if (port > kLastPort) {
      return fail("korvo serve: could not find an available port between 9010 and 9090");
    }
  }

  // 3. The port in memory and in the dashboard port file.
  netguard::SetOwnServerPort(port);

  // 4. The runner and the secrets store, kept for the life of the process.
  static std::unique_ptr<runtime::Runner> runner = buildRunner();
  (void)openSecretsStore();  // opened now, in its place in the start-up order

  // 5 and 6. Every route, the page included (only ever the copy built into the program).
  std::vector<dashboard::Route> routes =
      dashboard::DashboardRoutes({.product_name = ProductName,
                                  .version = kVersion,
                                  .started_at = started_at,
                                  .runner = runner.get(),
                                  .secrets = &openSecretsStore()});
  // The MCP transports share the server's runner, which lives as long as the process.
  auto mcp_server = std::make_shared<mcp::Server>();
  mcp_server->runner = std::shared_ptr<const runtime::Runner>(runner.get(), [](const auto*) {});
  dashboard::AddMCPRoutes(routes, std::move(mcp_server));
  dashboard::AddDropFolderRoutes(routes);
  dashboard::Handler router = dashboard::NewRouter(std::move(routes));

  // 7. The banner.
  const std::string address = base::Sprintf("http://localhost:%d", port);
  base::Log(
      base::Sprintf("%s v%s — Web Dashboard running at %s", ProductName(), kVersion, address));
  base::Log("  GET  /                — Web UI Dashboard");
  base::Log("  POST /korvo/run       — execute a workflow");
  base::Log("  POST /korvo/validate  — validate a workflow");
  base::Log("  GET  /health          — health check");
  base::Log("  GET  /korvo/discovery — AI ecosystem discovery report");

  // 8. Saved recipes run by themselves: the schedule runner and the drop-folder watcher, on the
  // recipes folder computed once, each with its run function over the server's runner; the
  // watcher uses only drop folders a recipe may change. Both run until the process ends.
  const std::string recipes_dir = workspace::RecipesDir();
  static cron::Daemon schedules({.recipes_dir = recipes_dir, .run = cron::ScheduleRunFn(*runner)});
  static cron::Watcher drops({.recipes_dir = recipes_dir,
                              .run = cron::FolderRunFn(*runner),
                              .check = cron::DropFolderCheck()});
  schedules.Start();
  drops.Start();

  // 9. The greeting: open the dashboard in the person's browser.
  startGreeting(address);

  // 10. The API token (never printed).
  auto token = dashboard::loadOrCreateAPIToken();
  if (!token) return fail("korvo serve: " + token.error());
  base::Log(base::Sprintf(
      "  API key required for /korvo/ and /mcp/ calls (the dashboard has it). Key file: %s",
      token->path));

  // 11. Serve behind the guard until the process ends.
  dashboard::Handler guarded = dashboard::ExceptionWrapper(
      dashboard::apiGuard(port, token->token, dashboard::ExceptionWrapper(std::move(router))));
  // Files dropped on the dashboard come as one multipart form of up to 200 MiB; the guard judges
  // every request before its body is read.
  server.AcceptUploads("/korvo/upload");
  if (auto served = server.Serve(std::move(guarded), dashboard::apiGuardHead(port, token->token));
      !served) {
    return fail("korvo serve: " + served.error());
  }
  return 0;
}

int ServeMain(int argc, char** argv) {
  StartUp();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cmdServe(args);
}

}  // namespace korvo::app
