// Registering the engine with the desktop AI clients on this PC: their configuration files, the
// install log, and the setup, uninstall and status reports the commands and the dashboard share.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvo::mcp {

// One known client.
struct MCPTarget {
  std::string id;
  std::string name;
  std::string config_path;
  bool installed = false;      // the file lists the engine's entry
  bool config_exists = false;  // the client's folder exists
  std::string linked_exe;      // the entry's url, else its command; left out when empty
  std::string servers_key;     // the member the client lists its servers under (not reported)
};

// The known clients in their fixed order; a client whose base folder is unknown is left out.
std::vector<MCPTarget> getMCPTargets();

// Configuration files of clients and versions that are only cleaned up, never written.
std::vector<std::string> retiredMCPConfigPaths();

struct MCPStatus {
  bool claude_installed = false;
  bool cursor_installed = false;
  std::string log_path;
  std::vector<MCPTarget> targets;
};
MCPStatus getMCPStatusData();
std::string WriteMCPStatus(const MCPStatus& status);

// Adds or refreshes the entry of the program in one client's file; false (with the reason logged
// as "korvo/setup: ...") when that failed.
bool registerMCPConfig(const std::string& config_path, const std::string& program_path,
                       std::string_view servers_key);

// Registers the engine with one client (its id) or a file named as "custom:PATH", or removes it;
// true when something changed.
bool toggleMCPClientTarget(std::string_view target, bool enable);

// Whether an entry's command names another copy of the program that still exists, which an
// uninstall of this copy must leave alone.
bool pointsAtAnotherLiveCopy(std::string_view command, std::string_view own_path);

// The program path to register.
std::string resolveExecutablePath();

// Refuses a program another user could replace before a client starts it: one in the temporary
// folder, or in (or below) a folder anyone may write to.
[[nodiscard]] Status checkRegistrable(const std::string& program_path);
// The same with the list of temporary folders given.
[[nodiscard]] Status checkRegistrable(const std::string& program_path,
                                      const std::vector<std::string>& temp_folders);

std::string getInstallLogPath();
// Appends "[TIME] ACTION: MESSAGE" to the install log; failures are ignored.
void writeInstallLog(std::string_view action, std::string_view message);

// Setup and uninstall for every known client, printing their summary to out unless silent.
// Setup gives 1 when it could not begin (no configuration folder, a program path that may not be
// registered), else 0; uninstall always 0.
int RunSetup(bool silent, std::ostream& out);
int RunUninstall(bool silent, std::ostream& out);
// The status report of the registrations and the end of the install log.
void PrintStatus(std::ostream& out);

}  // namespace korvo::mcp
