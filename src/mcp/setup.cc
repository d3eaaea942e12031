// Client registration: which clients are known, where their files are, and the install log.
#include "mcp/setup.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "discovery/mcp_config.h"
#include "pathguard/pathguard.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/process.h"
#include "workspace/app_settings.h"

namespace korvo::mcp {
namespace {

constexpr std::string_view kProgramFile = sysutil::kWindows ? "korvo.exe" : "korvo";

// An unknown base folder gives "" rather than a relative path, which callers test with empty().
std::string under(const std::string& folder, std::string_view rel) {
  if (folder.empty()) return "";
  return sysutil::JoinPath(folder, rel);
}

std::string parentOf(const std::string& path) {
  return sysutil::FromPath(sysutil::ToPath(path).parent_path());
}

bool isFile(const std::string& path) {
  auto info = sysutil::Stat(path);
  return info && info->kind == sysutil::FileKind::kRegular;
}

// ASCII only, for the log's action names: "claude" becomes "CLAUDE", as in "UNINSTALL_MCP_CLAUDE".
std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The editor's settings folder: its own ~/.config/zed on every platform, which on Linux is the
// configuration folder.
std::string zedFolder() {
  if (sysutil::kWindows) return under(sysutil::HomeDir(), ".config/zed");
  return under(sysutil::ConfigDir(), "zed");
}

std::string antigravityOldFile() {
  return under(sysutil::HomeDir(), ".gemini/antigravity-mcp.json");
}

// config_exists reports the client's folder, not the file. installed and linked_exe come from
// reading the file under the given key.
MCPTarget makeTarget(std::string id, std::string name, std::string config_path,
                     const std::string& folder, std::string_view key = discovery::kMCPServersKey) {
  MCPTarget t{.id = std::move(id),
              .name = std::move(name),
              .config_path = std::move(config_path),
              .config_exists = sysutil::IsFolder(folder),
              .servers_key = std::string(key)};
  const discovery::MCPConfigCheck check = discovery::checkMCPConfig(t.config_path, key);
  t.installed = check.installed;
  t.linked_exe = check.linked;
  return t;
}

// A failure is only logged; the register call that follows fails and reports it.
void mkdirs(const std::string& folder) {
  if (Status st = sysutil::MakeDirsWithMode(folder, 0755); !st) {
    base::Logf("korvo/setup: %v", st.error());
  }
}

// Both paths are cleaned first, then compared as text.
bool underFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string p = sysutil::CleanPath(path);
  const std::string f = sysutil::CleanPath(folder);
  if (p == f) return true;
  std::string prefix = f;
  // The trailing separator stops a sibling from matching: with folder "/tmp", "/tmp/a" is under it
  // but "/tmpx/a" is not.
  if (!prefix.ends_with(sysutil::kDirSeparators[0])) prefix += sysutil::kDirSeparators[0];
  return p.starts_with(prefix);
}

// The system temp folder can also appear among the fixed ones, which only repeats the same check.
std::vector<std::string> tempFolders() {
  std::vector<std::string> out;
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) out.push_back(sysutil::FromPath(tmp));
  if (!sysutil::kWindows) {
    for (const char* f : {"/tmp", "/var/tmp", "/dev/shm"}) out.emplace_back(f);
  }
  return out;
}

// Counts what the summary reports and keeps a "Kept" line for entries left alone.
int uninstallOne(const std::string& config_path, std::string_view key, const std::string& own,
                 const std::string& action, bool log_kept) {
  const std::string command = discovery::registeredMCPCommand(config_path, key);
  // An entry that runs a different program file that still exists is left in place and counts 0.
  if (pointsAtAnotherLiveCopy(command, own)) {
    if (log_kept) {
      writeInstallLog(
          action, base::Sprintf("Kept korvo-tamsil in %s (it points at %s)", config_path, command));
    }
    return 0;
  }
  // Removing nothing, or failing to remove, also counts 0 and writes no log line.
  if (!discovery::unregisterMCPConfig(config_path, key)) return 0;
  writeInstallLog(action, base::Sprintf("Removed korvo-tamsil from %s", config_path));
  return 1;
}

// The program to register, or why none may be.
std::expected<std::string, std::string> programToRegister() {
  std::string program = resolveExecutablePath();
  if (Status st = checkRegistrable(program); !st) return std::unexpected(st.error());
  return program;
}

bool toggleCustom(const std::string& path, bool enable) {
  // A file named by the caller: only a JSON file in a folder that exists, never a protected place.
  if (!base::EqualFoldASCII(sysutil::FromPath(sysutil::ToPath(path).extension()), ".json")) {
    base::Logf("korvo/setup: %v",
               base::Sprintf("refusing %s: a custom target must be a .json file", path));
    return false;
  }
  if (!sysutil::IsFolder(parentOf(path))) {
    base::Logf("korvo/setup: %v", base::Sprintf("refusing %s: its folder does not exist", path));
    return false;
  }
  if (std::string reason = pathguard::ProtectedReason(path); !reason.empty()) {
    base::Logf("korvo/setup: %v",
               base::Sprintf("refusing %s: it lies in a protected place (%s)", path, reason));
    return false;
  }
  // Removal skips the program check, so an entry can be taken out even when the program could not
  // be registered now.
  if (!enable) {
    if (!discovery::unregisterMCPConfig(path)) return false;
    writeInstallLog("UNINSTALL_MCP_CUSTOM", base::Sprintf("Removed from %s", path));
    return true;
  }
  auto program = programToRegister();
  if (!program) {
    base::Logf("korvo/setup: %v", program.error());
    return false;
  }
  // No folders are made here; the parent must already exist, as checked above.
  if (!registerMCPConfig(path, *program, discovery::kMCPServersKey)) return false;
  writeInstallLog("SETUP_MCP_CUSTOM", base::Sprintf("Registered in %s", path));
  return true;
}

}  // namespace

// Targets come in a fixed order: claude, cursor, zed, antigravity. Each is left out when its base
// folder is unknown.
std::vector<MCPTarget> getMCPTargets() {
  const std::string config = sysutil::ConfigDir();
  const std::string home = sysutil::HomeDir();
  std::vector<MCPTarget> out;
  if (!config.empty()) {
    out.push_back(makeTarget("claude", "Claude Desktop",
                             under(config, "Claude/claude_desktop_config.json"),
                             under(config, "Claude")));
  }
  if (!home.empty()) {
    out.push_back(makeTarget("cursor", "Cursor IDE", under(home, ".cursor/mcp.json"),
                             under(home, ".cursor")));
  }
  if (const std::string zed = zedFolder(); !zed.empty()) {
    out.push_back(makeTarget("zed", "Zed Editor", under(zed, "settings.json"), zed,
                             discovery::kContextServersKey));
  }
  if (!home.empty()) {
    MCPTarget t = makeTarget("antigravity", "Antigravity IDE / SDK",
                             under(home, ".gemini/config/mcp_config.json"), under(home, ".gemini"));
    // Only installed and linked_exe fall back to the older file; config_path stays the newer one,
    // so enabling writes there.
    if (!t.installed) {
      const discovery::MCPConfigCheck old = discovery::checkMCPConfig(antigravityOldFile());
      t.installed = old.installed;
      t.linked_exe = old.linked;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Older locations: RunUninstall cleans them, but no target offers them.
std::vector<std::string> retiredMCPConfigPaths() {
  const std::string home = sysutil::HomeDir();
  const std::string config = sysutil::ConfigDir();
  std::vector<std::string> out;
  if (!home.empty()) {
    out.push_back(antigravityOldFile());
    out.push_back(under(home, ".codeium/windsurf/mcp_config.json"));
    out.push_back(under(home, ".continue/config.json"));
  }
  if (!config.empty()) {
    out.push_back(under(config,
                        "Code/User/globalStorage/saoudrizwan.claude-dev/settings/"
                        "cline_mcp_settings.json"));
  }
  return out;
}

// Only the claude and cursor flags get fields of their own; every target is still in targets.
MCPStatus getMCPStatusData() {
  MCPStatus s;
  s.targets = getMCPTargets();
  s.log_path = getInstallLogPath();
  for (const MCPTarget& t : s.targets) {
    if (t.id == "claude") s.claude_installed = t.installed;
    if (t.id == "cursor") s.cursor_installed = t.installed;
  }
  return s;
}

std::string WriteMCPStatus(const MCPStatus& status) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("claude_installed");
  w.Bool(status.claude_installed);
  w.Key("cursor_installed");
  w.Bool(status.cursor_installed);
  w.Key("log_path");
  w.String(status.log_path);
  w.Key("targets");
  w.BeginArray();
  for (const MCPTarget& t : status.targets) {
    w.BeginObject();
    w.Key("id");
    w.String(t.id);
    w.Key("name");
    w.String(t.name);
    w.Key("config_path");
    w.String(t.config_path);
    w.Key("installed");
    w.Bool(t.installed);
    w.Key("config_exists");
    w.Bool(t.config_exists);
    // Left out when empty, rather than written as an empty string.
    if (!t.linked_exe.empty()) {
      w.Key("linked_exe");
      w.String(t.linked_exe);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

bool registerMCPConfig(const std::string& config_path, const std::string& program_path,
                       std::string_view servers_key) {
  if (Status st = discovery::RegisterMCPServer(config_path, program_path, servers_key); !st) {
    base::Logf("korvo/setup: %v", st.error());
    return false;
  }
  return true;
}

bool toggleMCPClientTarget(std::string_view target, bool enable) {
  // "custom:" is 7 characters, so "custom:/a/b.json" names "/a/b.json". An id that matches no
  // target gives false.
  if (target.starts_with("custom:")) return toggleCustom(std::string(target.substr(7)), enable);
  for (const MCPTarget& t : getMCPTargets()) {
    if (t.id != target) continue;
    const std::string action = upper(t.id);
    if (!enable) {
      if (!discovery::unregisterMCPConfig(t.config_path, t.servers_key)) return false;
      writeInstallLog("UNINSTALL_MCP_" + action, base::Sprintf("Removed from %s", t.config_path));
      return true;
    }
    auto program = programToRegister();
    if (!program) {
      base::Logf("korvo/setup: %v", program.error());
      return false;
    }
    // Unlike a custom path, a known target's folders are made as needed before writing.
    mkdirs(parentOf(t.config_path));
    if (!registerMCPConfig(t.config_path, *program, t.servers_key)) return false;
    writeInstallLog("SETUP_MCP_" + action, base::Sprintf("Registered in %s", t.config_path));
    return true;
  }
  return false;
}

// Both paths are cleaned and compared ignoring ASCII case. A command that names the same program,
// or a file that is missing or not regular, gives false.
bool pointsAtAnotherLiveCopy(std::string_view command, std::string_view own_path) {
  if (command.empty() || own_path.empty()) return false;
  if (base::EqualFoldASCII(sysutil::CleanPath(command), sysutil::CleanPath(own_path))) {
    return false;
  }
  return isFile(std::string(command));
}

// Candidates in order: KORVO_MCP_EXE taken as given, without a check that it exists; the program
// file in KORVO_PROJECT_DIR if it is a regular file; this process's own path unless it looks like
// a download or temporary place; the copy under the local app-data folder; the own path anyway;
// and last the bare name made absolute against the current folder.
std::string resolveExecutablePath() {
  if (std::string exe{base::TrimSpace(sysutil::Getenv("KORVO_MCP_EXE"))}; !exe.empty()) {
    return sysutil::CleanPath(exe);
  }
  if (std::string project{base::TrimSpace(sysutil::Getenv("KORVO_PROJECT_DIR"))};
      !project.empty()) {
    const std::string file = under(project, kProgramFile);
    if (isFile(file)) return file;
  }
  std::string self = sysutil::ProgramPath();
  if (!self.empty()) {
    const std::string lower = base::ToLower(self);
    const std::string sep(1, sysutil::kDirSeparators[0]);
    // Matched on the lower-cased path: "/home/u/Downloads/korvo" contains "downloads" and so is
    // skipped here.
    if (lower.find("downloads") == std::string::npos &&
        lower.find(sep + "temp" + sep) == std::string::npos &&
        lower.find(sep + "tmp" + sep) == std::string::npos) {
      return self;
    }
  }
  std::string installed =
      under(sysutil::LocalAppDataDir(), "Korvo-Tamsil/" + std::string(kProgramFile));
  if (!installed.empty() && isFile(installed)) return installed;
  if (!self.empty()) return self;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(sysutil::ToPath(kProgramFile), ec);
  return ec ? std::string(kProgramFile) : sysutil::FromPath(abs);
}

Status checkRegistrable(const std::string& program_path) {
  return checkRegistrable(program_path, tempFolders());
}

// Temporary folders are checked first, on every platform.
Status checkRegistrable(const std::string& program_path,
                        const std::vector<std::string>& temp_folders) {
  for (const std::string& tmp : temp_folders) {
    if (underFolder(program_path, tmp)) {
      return std::unexpected(base::Sprintf(
          "will not register %s: it lies in the temporary folder %s, where another program "
          "could replace it. Put the program in a folder of your own and run setup again",
          program_path, tmp));
    }
  }
  // Mode bits are only examined off Windows.
  if (sysutil::kWindows) return {};
  // Whoever may write to the program file or to a folder above it may put another program in
  // its place, and the client would start that one.
  std::filesystem::path p = sysutil::ToPath(sysutil::CleanPath(program_path));
  // Walks from the program file itself up to the root; entries that cannot be read or are missing
  // are skipped.
  for (bool first = true;; first = false) {
    auto info = sysutil::Stat(sysutil::FromPath(p));
    if (info && info->kind != sysutil::FileKind::kMissing) {
      // 0002 is the write bit for other users; 01000 is the sticky bit.
      const bool others_write = (info->mode & 0002U) != 0;
      const bool sticky = (info->mode & 01000U) != 0;
      // A sticky folder such as /tmp lets no one rename another's entries, except in the
      // folder that holds the program itself.
      const bool holder = !first && p == sysutil::ToPath(program_path).parent_path();
      // Example: with /srv/pub at mode 1777, /srv/pub/bin/korvo passes, because the sticky folder
      // is not its holder; /srv/pub/korvo is refused. A program file writable by others is always
      // refused.
      if (others_write && (first || holder || !sticky)) {
        return std::unexpected(base::Sprintf(
            "will not register %s: %s can be written by other users, so another program could "
            "take its place. Put the program in a folder of your own and run setup again",
            program_path, sysutil::FromPath(p)));
      }
    }
    // The root is its own parent, and a relative path runs out of parents, so the walk always
    // ends.
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return {};
}

std::string getInstallLogPath() {
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty()) return "";
  return under(dir, "korvo-install.log");
}

// If the folder cannot be made, the entry is silently skipped, and a failed append is ignored:
// logging never stops the action it records.
void writeInstallLog(std::string_view action, std::string_view message) {
  const std::string path = getInstallLogPath();
  if (path.empty()) return;
  // The settings folder also holds the dashboard's token: only its owner may look inside.
  if (!sysutil::MakeDirsWithMode(parentOf(path), 0700)) return;
  // Each entry is one line: "[local time] ACTION: message".
  const std::string line = base::Sprintf(
      "[%s] %s: %s\n", base::RFC3339Local(std::chrono::system_clock::now()), action, message);
  (void)sysutil::AppendFile(path, line, 0600);
}

// The program is checked before any file is written, so a refused program leaves every config
// untouched.
int RunSetup(bool silent, std::ostream& out) {
  const std::string config = sysutil::ConfigDir();
  if (config.empty()) {
    base::Log(sysutil::kWindows ? "korvo setup-mcp: %APPDATA% environment variable not set"
                                : "korvo setup-mcp: $HOME environment variable not set");
    return 1;
  }
  auto program = programToRegister();
  if (!program) {
    base::Logf("korvo/setup: %v", program.error());
    return 1;
  }
  const std::string claude_dir = under(config, "Claude");
  const std::string claude_file = under(claude_dir, "claude_desktop_config.json");
  // The Claude folder is always made; Cursor is only written when ~/.cursor already exists, and
  // Antigravity only when ~/.gemini exists.
  mkdirs(claude_dir);
  // A failed registration is logged by registerMCPConfig but does not change the exit code of 0.
  if (registerMCPConfig(claude_file, *program, discovery::kMCPServersKey)) {
    writeInstallLog("SETUP_MCP_CLAUDE",
                    base::Sprintf("Registered binary %s in %s", *program, claude_file));
  }
  if (const std::string home = sysutil::HomeDir(); !home.empty()) {
    if (sysutil::IsFolder(under(home, ".cursor"))) {
      const std::string file = under(home, ".cursor/mcp.json");
      if (registerMCPConfig(file, *program, discovery::kMCPServersKey)) {
        writeInstallLog("SETUP_MCP_CURSOR",
                        base::Sprintf("Registered binary %s in %s", *program, file));
      }
    }
    if (sysutil::IsFolder(under(home, ".gemini"))) {
      const std::string file = under(home, ".gemini/config/mcp_config.json");
      mkdirs(parentOf(file));
      if (registerMCPConfig(file, *program, discovery::kMCPServersKey)) {
        writeInstallLog("SETUP_MCP_ANTIGRAVITY",
                        base::Sprintf("Registered binary %s in %s", *program, file));
      }
      (void)registerMCPConfig(antigravityOldFile(), *program, discovery::kMCPServersKey);
    }
  }
  // Silent mode also skips the check for a running Claude.
  if (silent) return 0;
  const bool claude_running =
      sysutil::IsProgramRunning(sysutil::kWindows ? "claude.exe" : "claude");
  out << "\n"
      << "✓ Zero-Touch MCP Integration & Audit Logging Complete!\n"
      << base::Sprintf("  Binary path:  %s\n", *program)
      << base::Sprintf("  Config path:  %s\n", claude_file)
      << base::Sprintf("  Audit log:    %s\n", getInstallLogPath()) << "\n";
  if (claude_running) {
    // Flushed first so the summary appears before the notice, which goes to the log rather than to
    // out.
    out.flush();
    base::Log("Notice: Please close and restart Claude Desktop to load the updated MCP tools.");
  } else {
    out << "Quen Engine (Korvo-Tamsil) is now connected to your local AI IDEs.\n";
  }
  out << "\n";
  return 0;
}

int RunUninstall(bool silent, std::ostream& out) {
  // Copies are compared with this process's own path, not with resolveExecutablePath's choice.
  const std::string own = sysutil::ProgramPath();
  int removed = 0;
  for (const MCPTarget& t : getMCPTargets()) {
    removed += uninstallOne(t.config_path, t.servers_key, own, "UNINSTALL_MCP_" + upper(t.id),
                            /*log_kept=*/true);
  }
  for (const std::string& path : retiredMCPConfigPaths()) {
    // Older files are always read under kMCPServersKey, and entries kept there are not logged.
    removed += uninstallOne(path, discovery::kMCPServersKey, own, "UNINSTALL_MCP_RETIRED",
                            /*log_kept=*/false);
  }
  // Always 0, even when nothing was removed.
  if (silent) return 0;
  out << "\n"
      << "Clean MCP uninstall complete.\n"
      << base::Sprintf("  Removed korvo-tamsil from %d IDE config(s).\n", removed)
      << "  Other MCP servers in those files were left alone.\n"
      << base::Sprintf("  Uninstallation Log: %s\n", getInstallLogPath()) << "\n";
  return 0;
}

// Shows three clients and reads each file under the default key.
void PrintStatus(std::ostream& out) {
  const std::string rule(56, '=');
  out << rule << "\n"
      << "Korvo-Tamsil MCP Integration & Audit Status\n"
      << rule << "\n";
  auto show = [&](const char* label, const std::string& path) {
    out << base::Sprintf("%s Config: %s\n", label, path);
    const discovery::MCPConfigCheck check = discovery::checkMCPConfig(path);
    if (check.installed) {
      out << base::Sprintf("  Status: INSTALLED (Linked to: %s)\n", check.linked);
    } else {
      out << "  Status: Not Registered\n";
    }
  };
  if (const std::string config = sysutil::ConfigDir(); !config.empty()) {
    show("Claude Desktop", under(config, "Claude/claude_desktop_config.json"));
  }
  if (const std::string home = sysutil::HomeDir(); !home.empty()) {
    show("Cursor IDE", under(home, ".cursor/mcp.json"));
    show("Antigravity IDE", under(home, ".gemini/config/mcp_config.json"));
  }
  const std::string log_path = getInstallLogPath();
  out << base::Sprintf("\nInstallation Log File: %s\n", log_path);
  // Reads at most 64 MiB (64 << 20); when the read fails, the recent-entries part is left out.
  if (auto text = sysutil::ReadWhole(log_path, std::int64_t{64} << 20); text) {
    out << "\n--- Recent Log Entries ---\n";
    const std::vector<std::string> pieces = base::Split(*text, "\n");
    // The last ten pieces are taken before blank ones are skipped, so fewer than ten lines may
    // appear.
    const std::size_t from = pieces.size() > 10 ? pieces.size() - 10 : 0;
    for (std::size_t i = from; i < pieces.size(); ++i) {
      if (!base::TrimSpace(pieces[i]).empty()) out << pieces[i] << "\n";
    }
  }
  out << rule << "\n";
}

}  // namespace korvo::mcp
