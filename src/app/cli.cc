// Command dispatch and the commands that do their work here.
#include "app/cli.h"

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/format.h"
#include "base/text.h"
#include "schema/workflow.h"

namespace korvo::app {
namespace {

constexpr const char* kVersion = KORVO_VERSION;

std::atomic<std::uint32_t> product_name_uses{0};

// Alternates between the internal and the public name, starting with the internal one.
std::string productName() {
  return (product_name_uses.fetch_add(1) % 2 == 0) ? "Korvo Tamsil" : "Quen Engine";
}

constexpr const char* kHelp = R"(The AI writes recipes. The engine executes them. Handlers are ephemeral.

Usage:
  korvo run <workflow.json>         Execute a workflow recipe
  korvo validate <workflow.json>    Validate a recipe without executing
  korvo secrets set <name> <value>  Store a credential in the encrypted store
  korvo secrets get <name>          Retrieve a credential by name
  korvo secrets list                List all stored credential names
  korvo secrets delete <name>       Remove a credential
  korvo serve [--port PORT]         Start the HTTP API server (default: 8080)
  korvo chat                        Interactive chat with the AI engine
  korvo mcp                         Start the Model Context Protocol (MCP) server
  korvo setup-mcp                   Configure local IDE MCP tool integration
  korvo uninstall-mcp               Cleanly remove MCP tools and restore configs
  korvo mcp-status                  Inspect active MCP registrations & install log
  korvo version                     Print version

Environment Variables:
  KORVO_AI_BASE_URL         AI API endpoint (default: http://localhost:11434/v1)
  KORVO_AI_API_KEY          API key for the AI backend
  KORVO_AI_MODEL            Model name (default: llama3.1)
  KORVO_PROJECT_DIR         Project root (default: C:\Dev\Korvo-Tamsil when present)
  KORVO_PROOF_DIR           Recipe export folder (default: <project>\proof_exports)
  KORVO_DESKTOP_DIR         Alias for export folder; never use OneDrive paths
  KORVO_SECRETS_PATH        Path to encrypted secrets file
  KORVO_SECRETS_PASSPHRASE  Passphrase for the secrets store
  KORVO_SAFE_MODE           Set to "true" to disable run_script handler
  KORVO_SCRIPT_WHITELIST    Comma-separated list of allowed script paths
)";

void printHelp() {
  std::cout << base::Sprintf("%s — Deterministic AI Workflow Engine\n\n", productName()) << kHelp
            << "\n";
}

int cmdValidate(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "korvo validate: missing workflow file argument\n";
    return 1;
  }
  auto data = base::ReadFile(args[0]);
  if (!data) {
    std::cerr << base::Sprintf("korvo validate: %v\n", data.error());
    return 1;
  }
  auto wf = schema::ParseWorkflow(*data);
  if (!wf) {
    std::cerr << base::Sprintf("korvo validate: invalid JSON: %v\n", wf.error());
    return 1;
  }
  if (auto st = wf->Prepare(); !st) {
    std::cerr << base::Sprintf("korvo validate: %v\n", st.error());
    return 1;
  }
  for (const std::string& note : wf->Healed) std::cerr << "repaired: " << note << "\n";
  for (const schema::Task& t : wf->tasks) {
    if (auto st = schema::ValidateActionType(t.action_type); !st) {
      std::cerr << base::Sprintf("korvo validate: task %q: %v\n", t.id, st.error());
      return 1;
    }
  }
  std::cout << base::Sprintf("✓ Workflow %q is valid (%d tasks)\n", wf->workflow_id,
                             wf->tasks.size());
  if (!wf->required_auth.empty()) {
    std::cout << base::Sprintf("  Required credentials: %s\n", base::Join(wf->required_auth, ", "));
  }
  return 0;
}

int notInThisBuild(const std::string& command) {
  std::cerr << base::Sprintf("korvo: the %q command is not in this build yet\n", command);
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string command = args.empty() ? "serve" : args[0];
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());

  if (command == "-h" || command == "help" || command == "--help") {
    printHelp();
    return 0;
  }
  if (command == "validate") return cmdValidate(rest);
  if (command == "version") {
    std::cout << base::Sprintf("%s v%s\n", productName(), kVersion);
    return 0;
  }
  if (command == "run" || command == "secrets" || command == "serve" || command == "chat" ||
      command == "mcp" || command == "setup-mcp" || command == "mcp-status" ||
      command == "uninstall-mcp") {
    return notInThisBuild(command);
  }
  std::cerr << base::Sprintf("korvo: unknown command %q\n\n", command);
  printHelp();
  return 1;
}

}  // namespace korvo::app
