// The program entry: start-up, then the command chosen by the first argument.
#include "app/cli.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ai/settings.h"
#include "app/branding.h"
#include "app/commands.h"
#include "app/serve.h"
#include "base/format.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/process.h"
#include "workspace/workspace.h"

namespace korvo::app {
namespace {

// The defaults the help states are the ones in force: the model buildAIEngine falls back to, the
// ports serve tries, and where this platform keeps the workspace.
constexpr const char* kHelpUsage =
    R"(The AI writes recipes. The engine executes them. Handlers are ephemeral.

Usage:
  korvo run <workflow.json>         Execute a workflow recipe
  korvo validate <workflow.json>    Validate a recipe without executing
  korvo secrets set <name> [value]  Store a credential (no value: read it from standard input)
  korvo secrets get <name>          Retrieve a credential by name
  korvo secrets list                List all stored credential names
  korvo secrets delete <name>       Remove a credential
  korvo serve [--port PORT]         Start the HTTP API server (default: the first free port from 9010 to 9090)
  korvo chat                        Interactive chat with the AI engine
  korvo mcp                         Start the Model Context Protocol (MCP) server
  korvo setup-mcp                   Configure local IDE MCP tool integration
  korvo uninstall-mcp               Cleanly remove MCP tools and restore configs
  korvo mcp-status                  Inspect active MCP registrations & install log
  korvo version                     Print version

Environment Variables:
  KORVO_AI_BASE_URL         AI API endpoint (default: http://localhost:11434/v1)
  KORVO_AI_API_KEY          API key for the AI backend
  KORVO_AI_MODEL            Model name (default: llama3.2:3b)
)";

constexpr const char* kHelpWindowsFolders =
    R"(  KORVO_PROJECT_DIR         Project root (default: C:\Dev\Korvo-Tamsil when present)
  KORVO_PROOF_DIR           Recipe export folder (default: <project>\proof_exports)
)";

constexpr const char* kHelpLinuxFolders =
    R"(  KORVO_PROJECT_DIR         Project root (default: the program's folder when it holds a recipes folder, else Korvo-Tamsil in $XDG_DATA_HOME or ~/.local/share)
  KORVO_PROOF_DIR           Recipe export folder (default: <project>/proof_exports)
)";

constexpr const char* kHelpSettings =
    R"(  KORVO_DESKTOP_DIR         Alias for export folder; never use OneDrive paths
  KORVO_SECRETS_PATH        Path to encrypted secrets file
  KORVO_SECRETS_PASSPHRASE  Passphrase for the secrets store
  KORVO_SAFE_MODE           Set to "true" to disable run_script handler
  KORVO_SCRIPT_WHITELIST    Comma-separated list of allowed script paths
)";

void printHelp() {
  std::cout << base::Sprintf("%s — Deterministic AI Workflow Engine\n\n", ProductName())
            << kHelpUsage << (sysutil::kWindows ? kHelpWindowsFolders : kHelpLinuxFolders)
            << kHelpSettings << "\n";
}

}  // namespace

// The .env files, then the workspace as the working folder. A variable already set is never
// replaced, so the real environment wins over the root's file, which wins over the program's.
void StartUp() {
  std::error_code ec;
  std::filesystem::path launch = std::filesystem::current_path(ec);
  if (!ec) setLaunchDir(launch.string());
  sysutil::LoadDotEnv((std::filesystem::path(workspace::Root()) / ".env").string());
  if (std::string exe = sysutil::ProgramPath(); !exe.empty()) {
    sysutil::LoadDotEnv((std::filesystem::path(exe).parent_path() / ".env").string());
  }
  (void)workspace::ChdirToRoot();  // a root that cannot be entered leaves us where we are
  sysutil::LoadDotEnv(".env");
  // The AI settings are read from the environment here, once, before any thread starts.
  (void)ai::Settings();
}

namespace {

// The dashboard runs in the korvo-serve program beside this one, in place of this process (the
// same process id): only that program loads the HTTP server library and what it needs.
int startServe(const std::vector<std::string>& args) {
  const std::string self = sysutil::ProgramPath();
  // Beside the running program, never on the search path.
  const std::string program =
      self.empty() ? std::string(kServeProgramName)
                   : sysutil::FromPath(sysutil::ToPath(self).parent_path() / kServeProgramName);
  const std::string reason = sysutil::ReplaceProcess(program, args);
  std::cerr << base::Sprintf("korvo serve: could not start %q: %v\n", program, reason);
  return 1;
}

int notInThisBuild(const std::string& command) {
  std::cerr << base::Sprintf("korvo %s: this command is not in this build yet\n", command);
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string command = args.empty() ? "serve" : args[0];
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());

  if (command == "serve") return startServe(rest);
  StartUp();
  if (command == "-h" || command == "help" || command == "--help") {
    printHelp();
    return 0;
  }
  if (command == "run") return cmdRun(rest);
  if (command == "validate") return cmdValidate(rest);
  if (command == "secrets") return cmdSecrets(rest);
  if (command == "version") {
    std::cout << base::Sprintf("%s v%s\n", ProductName(), kVersion);
    return 0;
  }
  if (command == "mcp") return cmdMCP(rest);
  if (command == "setup-mcp") return cmdSetupMCP(rest);
  if (command == "uninstall-mcp") return cmdUninstallMCP(rest);
  if (command == "mcp-status") return cmdMCPStatus(rest);
  if (command == "chat") {
    return notInThisBuild(command);
  }
  std::cerr << base::Sprintf("korvo: unknown command %q\n\n", command);
  printHelp();
  return 1;
}

}  // namespace korvo::app
