// The commands that do their work in the entry: run, validate, secrets, the MCP registrations.
#pragma once

#include <string>
#include <vector>

namespace korvo::app {

// Each prints its results to standard output, its failures as one line on standard error, and
// gives the exit status. Relative file arguments are read from the folder korvo was started in.
int cmdRun(const std::vector<std::string>& args);
int cmdValidate(const std::vector<std::string>& args);
int cmdSecrets(const std::vector<std::string>& args);
// The MCP server on standard input and output, until input ends.
int cmdMCP(const std::vector<std::string>& args);

// Registering with desktop AI clients: "--silent" or "-s" keeps setup and uninstall quiet.
int cmdSetupMCP(const std::vector<std::string>& args);
int cmdUninstallMCP(const std::vector<std::string>& args);
int cmdMCPStatus(const std::vector<std::string>& args);

// The folder the program was started in, before start-up changed into the workspace.
void setLaunchDir(std::string dir);

}  // namespace korvo::app
