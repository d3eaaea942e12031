// The engine's entry in a desktop AI client's MCP configuration file: adding, removing and reading
// it without touching anything else the file lists.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/status.h"

namespace korvo::discovery {

// The name the engine's entry is listed under.
inline constexpr std::string_view kServerName = "korvo-tamsil";

// The member that lists a client's servers: "mcpServers" for most clients, "context_servers" for
// an editor that reads its own settings file.
inline constexpr std::string_view kMCPServersKey = "mcpServers";
inline constexpr std::string_view kContextServersKey = "context_servers";

// Adds the engine's entry (command, args ["mcp"], env with the project folders) to the file at
// config_path, or refreshes it, keeping every other member. The file's first version is copied
// to config_path + ".korvo-backup" (0600) once; the new text is written beside the file (0600) and
// renamed over it. Comments and trailing commas (settings files
// of editors allow them) are kept when they lie outside the top-level object; comments inside
// it would be lost, so such a file is refused. A file that is not JSON is never changed.
[[nodiscard]] Status RegisterMCPServer(const std::string& config_path,
                                       const std::string& program_path,
                                       std::string_view servers_key = kMCPServersKey);

// Removes the engine's entry; true when one was removed and the file rewritten (through a
// temporary file and a rename, keeping the file's permission bits). Anything else is false and
// writes nothing.
bool unregisterMCPConfig(const std::string& config_path,
                         std::string_view servers_key = kMCPServersKey);

// Whether the file lists the engine's entry, and what it links: its "url" when that is a
// non-empty text, else its "command" when that is a text, else "".
struct MCPConfigCheck {
  bool installed = false;
  std::string linked;
};
MCPConfigCheck checkMCPConfig(const std::string& config_path,
                              std::string_view servers_key = kMCPServersKey);

// The entry's "command", or "" when there is none.
std::string registeredMCPCommand(const std::string& config_path,
                                 std::string_view servers_key = kMCPServersKey);

// True when the file lists the engine's entry.
bool isMCPConfigured(const std::string& config_path);

// PROJECT of the entry: KORVO_PROJECT_DIR (trimmed, cleaned) when set, else the program's folder.
std::string projectDirFor(const std::string& program_path);

// A JSON text as written by hand in an editor's settings: comments and trailing commas blanked
// out so a strict reader takes it. inner_extras tells whether any of them lay inside the
// top-level value (so rewriting the value would drop them); root_begin and root_end give the
// top-level value's place in the text, for keeping what lies around it.
struct LooseJSON {
  std::string strict;
  bool inner_extras = false;
  std::size_t root_begin = 0;
  std::size_t root_end = 0;
};
LooseJSON tightenLooseJSON(std::string_view text);

}  // namespace korvo::discovery
