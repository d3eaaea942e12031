// Reading and rewriting a client's MCP configuration file around the engine's one entry.
#include "discovery/mcp_config.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::discovery {
namespace {

// Configuration files are small; a larger one is not something to rewrite.
constexpr std::int64_t kMaxConfigBytes = std::int64_t{16} << 20;

// A configuration file as read: its text and, when it holds more than white space, its value.
struct ConfigFile {
  bool present = false;  // there was a file with more than white space in it
  std::string text;
  LooseJSON loose;
  nlohmann::json value;  // an object when present
};

enum class ReadOutcome : std::uint8_t { kOk, kNotJSON, kFailed };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::kOk;
  ConfigFile file;
  std::string error;  // for kNotJSON the reader's detail, for kFailed the whole sentence
};

ReadResult readConfig(const std::string& path) {
  ReadResult r;
  auto bytes = sysutil::ReadWhole(path, kMaxConfigBytes);
  if (!bytes) {
    if (bytes.error().fault == sysutil::ReadFault::kMissing) return r;
    r.outcome = ReadOutcome::kFailed;
    r.error = base::Sprintf("cannot read %s: %v", path, bytes.error().message);
    return r;
  }
  r.file.text = std::move(*bytes);
  if (base::TrimSpace(r.file.text).empty()) return r;
  r.file.loose = tightenLooseJSON(r.file.text);
  auto value = base::ParseJSON(r.file.loose.strict);
  if (!value) {
    r.outcome = ReadOutcome::kNotJSON;
    r.error = value.error();
    return r;
  }
  if (!value->is_object()) {
    r.outcome = ReadOutcome::kNotJSON;
    r.error = "the top-level value is not an object";
    return r;
  }
  r.file.present = true;
  r.file.value = std::move(*value);
  return r;
}

// The file's new text: the value indented by two spaces, with whatever lay around the old
// top-level object (an editor's header of comments) kept as it was.
std::string newText(const ConfigFile& file, const nlohmann::json& value) {
  std::string body = base::WriteJSON(value, base::JSONStyle{.indent = 2, .escape_html = false});
  if (!file.present) return body + "\n";
  const std::string& old = file.text;
  std::string tail = old.substr(file.loose.root_end);
  if (tail.empty()) tail = "\n";
  return old.substr(0, file.loose.root_begin) + body + tail;
}

// Refuses a file whose comments lie inside the object we would rewrite.
Status refuseInnerComments(const std::string& path, const ConfigFile& file) {
  if (!file.present || !file.loose.inner_extras) return {};
  return std::unexpected(base::Sprintf(
      "refusing to modify %s: it holds comments inside its settings, which rewriting it would "
      "delete. Add the entry by hand or move the comments above the opening brace, then run "
      "setup again",
      path));
}

nlohmann::json engineEntry(const std::string& program_path) {
  const std::string project = projectDirFor(program_path);
  const std::string proof = sysutil::JoinPath(project, "proof_exports");
  return {{"command", program_path},
          {"args", nlohmann::json::array({"mcp"})},
          {"env",
           {{"KORVO_PROJECT_DIR", project},
            {"KORVO_PROOF_DIR", proof},
            {"KORVO_DESKTOP_DIR", proof},
            {"KORVO_ALLOWED_PATHS", project},
            {"KORVO_MCP_EXE", program_path}}}};
}

// Copies the file as it was before the engine first touched it; an existing copy is kept.
void keepFirstBackup(const std::string& path, const std::string& text) {
  const std::string backup = path + ".korvo-backup";
  auto info = sysutil::Stat(backup, /*follow_links=*/false);
  if (!info || info->kind != sysutil::FileKind::kMissing) return;
  auto file = sysutil::NewFileBeside::Create(backup, 0600);
  if (!file || !file->Write(text) || !file->Finish()) return;
  std::string err;
  // Never over a backup that appeared meanwhile: the first one is the one to keep.
  (void)sysutil::MoveNoReplace(file->TempPath(), backup, &err);
}

const nlohmann::json* serverEntry(const nlohmann::json& value, std::string_view servers_key) {
  auto servers = value.find(std::string(servers_key));
  if (servers == value.end() || !servers->is_object()) return nullptr;
  auto entry = servers->find(std::string(kServerName));
  if (entry == servers->end()) return nullptr;
  return &*entry;
}

}  // namespace

LooseJSON tightenLooseJSON(std::string_view text) {
  LooseJSON out;
  out.strict.assign(text);
  std::string& s = out.strict;
  bool in_string = false;
  bool root_seen = false;
  int depth = 0;
  std::size_t last_code = std::string::npos;  // the last character that is not blank or comment
  auto inside = [&] { return root_seen && depth > 0; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        last_code = i;
      }
      continue;
    }
    if (c == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
      if (inside()) out.inner_extras = true;
      const bool line = s[i + 1] == '/';
      std::size_t end = line ? s.find('\n', i) : s.find("*/", i + 2);
      end = end == std::string::npos ? s.size() : (line ? end : end + 2);
      for (std::size_t j = i; j < end; ++j) {
        if (s[j] != '\n') s[j] = ' ';
      }
      i = end - 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (!root_seen) {
      root_seen = true;
      out.root_begin = i;
    }
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // A comma just before a closing bracket carries nothing: blank it.
      if (last_code != std::string::npos && s[last_code] == ',') s[last_code] = ' ';
      if (--depth == 0) out.root_end = i + 1;
    }
    last_code = i;
  }
  if (out.root_end == 0) out.root_end = s.size();
  return out;
}

std::string projectDirFor(const std::string& program_path) {
  const std::string env{base::TrimSpace(sysutil::Getenv("KORVO_PROJECT_DIR"))};
  if (!env.empty()) return sysutil::CleanPath(env);
  return sysutil::FromPath(sysutil::ToPath(program_path).parent_path());
}

Status RegisterMCPServer(const std::string& config_path, const std::string& program_path,
                         std::string_view servers_key) {
  ReadResult read = readConfig(config_path);
  if (read.outcome == ReadOutcome::kFailed) return std::unexpected(read.error);
  if (read.outcome == ReadOutcome::kNotJSON) {
    return std::unexpected(base::Sprintf(
        "refusing to modify %s: it exists but is not valid JSON (%v). Fix or remove the file and "
        "run setup again — overwriting it would delete your other MCP servers",
        config_path, read.error));
  }
  ConfigFile& file = read.file;
  if (Status st = refuseInnerComments(config_path, file); !st) return st;
  if (file.present) keepFirstBackup(config_path, file.text);

  nlohmann::json value = file.present ? std::move(file.value) : nlohmann::json::object();
  nlohmann::json& servers = value[std::string(servers_key)];
  if (!servers.is_object()) servers = nlohmann::json::object();
  servers[std::string(kServerName)] = engineEntry(program_path);

  const std::string folder = sysutil::FromPath(sysutil::ToPath(config_path).parent_path());
  if (!folder.empty()) {
    if (Status st = sysutil::MakeDirsWithMode(folder, 0755); !st) return st;
  }
  // Written beside the file under a name of its own and renamed over it, so a client reading the
  // file meanwhile sees the old text or the new, never half of one.
  return sysutil::ReplaceFileAtomic(config_path, newText(file, value), 0600);
}

bool unregisterMCPConfig(const std::string& config_path, std::string_view servers_key) {
  ReadResult read = readConfig(config_path);
  if (read.outcome != ReadOutcome::kOk || !read.file.present) return false;
  ConfigFile& file = read.file;
  auto servers = file.value.find(std::string(servers_key));
  if (servers == file.value.end() || !servers->is_object() ||
      servers->erase(std::string(kServerName)) == 0) {
    return false;
  }
  if (!refuseInnerComments(config_path, file)) return false;
  return sysutil::ReplaceFileAtomic(config_path, newText(file, file.value), 0644,
                                    sysutil::ModeRule::kKeepExisting)
      .has_value();
}

MCPConfigCheck checkMCPConfig(const std::string& config_path, std::string_view servers_key) {
  ReadResult read = readConfig(config_path);
  if (read.outcome != ReadOutcome::kOk || !read.file.present) return {};
  const nlohmann::json* entry = serverEntry(read.file.value, servers_key);
  if (entry == nullptr || !entry->is_object()) return {};
  MCPConfigCheck check{.installed = true};
  if (auto url = entry->find("url");
      url != entry->end() && url->is_string() && !url->get<std::string>().empty()) {
    check.linked = url->get<std::string>();
  } else if (auto cmd = entry->find("command"); cmd != entry->end() && cmd->is_string()) {
    check.linked = cmd->get<std::string>();
  }
  return check;
}

std::string registeredMCPCommand(const std::string& config_path, std::string_view servers_key) {
  ReadResult read = readConfig(config_path);
  if (read.outcome != ReadOutcome::kOk || !read.file.present) return "";
  const nlohmann::json* entry = serverEntry(read.file.value, servers_key);
  if (entry == nullptr || !entry->is_object()) return "";
  auto cmd = entry->find("command");
  return cmd != entry->end() && cmd->is_string() ? cmd->get<std::string>() : "";
}

bool isMCPConfigured(const std::string& config_path) {
  return checkMCPConfig(config_path).installed;
}

}  // namespace korvo::discovery
