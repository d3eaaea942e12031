// Discovery of local AI servers, desktop AI clients and online AI keys.
#include "discovery/discovery.h"

#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "discovery/mcp_config.h"
#include "netguard/dial.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::discovery {
namespace {

using std::chrono::milliseconds;

struct KnownServer {
  const char* name;
  int port;
};

constexpr KnownServer kLocalServers[] = {
    {"Ollama", 11434}, {"LM Studio", 1234}, {"vLLM", 8000},
    {"Jan", 1337},     {"Mirel", 8990},     {"LocalAI", 8080},
};

struct CloudKey {
  const char* variable;
  const char* provider;
};

// Only whether each variable is set to a non-empty value matters. The key's value never enters the
// report; only the provider name is added.
constexpr CloudKey kCloudKeys[] = {
    {"OPENROUTER_API_KEY", "OpenRouter"},
    {"OPENAI_API_KEY", "OpenAI"},
    {"ANTHROPIC_API_KEY", "Anthropic"},
    {"GEMINI_API_KEY", "Google Gemini"},
};

// Gives "" when the base folder is unknown (empty), so a missing config or home folder makes every
// check built on it look at an empty path.
std::string under(const std::string& folder, std::string_view rel) {
  if (folder.empty()) return "";
  return sysutil::JoinPath(folder, rel);
}

// Anything Stat reports other than missing counts, folders included. An empty path or a failed
// Stat counts as absent.
bool exists(const std::string& path) {
  if (path.empty()) return false;
  auto info = sysutil::Stat(path);
  return info && info->kind != sysutil::FileKind::kMissing;
}

// A plain substring search over the file, read whole up to 16 MiB. The word anywhere counts, even
// inside a comment or another entry. A file that cannot be read gives false.
bool fileMentions(const std::string& path, std::string_view word) {
  auto text = sysutil::ReadWhole(path, std::int64_t{16} << 20);
  return text && text->find(word) != std::string::npos;
}

// Always four clients, in this order. Claude counts as linked when its config text mentions
// kServerName; Cursor counts as linked whenever its mcp.json exists. VS Code and Antigravity get
// no config_path, so it is left out of their JSON, and their mcp_linked stays false.
std::vector<DesktopClient> desktopClients() {
  const std::string config = sysutil::ConfigDir();
  const std::string home = sysutil::HomeDir();
  std::vector<DesktopClient> out;

  const std::string claude_dir = under(config, "Claude");
  const std::string claude_file = under(claude_dir, "claude_desktop_config.json");
  out.push_back({.name = "Claude Desktop",
                 .installed = exists(claude_file) || sysutil::IsFolder(claude_dir),
                 .config_path = claude_file,
                 .mcp_linked = fileMentions(claude_file, kServerName)});

  const std::string cursor_file = under(home, ".cursor/mcp.json");
  out.push_back({.name = "Cursor IDE",
                 .installed = sysutil::IsFolder(under(config, "Cursor")) ||
                              sysutil::IsFolder(under(home, ".cursor")),
                 .config_path = cursor_file,
                 .mcp_linked = exists(cursor_file)});

  out.push_back({.name = "VS Code",
                 .installed = sysutil::IsFolder(under(config, "Code")) ||
                              sysutil::IsFolder(under(home, ".vscode"))});

  out.push_back(
      {.name = "Antigravity IDE / SDK", .installed = sysutil::IsFolder(under(home, ".gemini"))});
  return out;
}

}  // namespace

// Only opens and drops a TCP connection; nothing is sent, so any program on the port counts as
// active.
bool isPortOpen(int port) {
  const Context ctx = Context().WithTimeout(milliseconds(300));
  auto conn = netguard::DialContext(ctx, "tcp", base::Sprintf("127.0.0.1:%d", port));
  return conn.has_value();  // the connection closes as it goes out of scope
}

// The request carries no deadline of its own, so the client's time limit bounds the wait;
// DiscoverAISystem passes one of 600 ms.
bool isHTTPAlive(const netguard::HTTPClient& client, const std::string& address) {
  netguard::Request req;
  req.url = address;
  return client.Do(Context(), req).has_value();
}

SystemReport DiscoverAISystem() {
  SystemReport report;
  report.timestamp = base::RFC3339Local(std::chrono::system_clock::now());
  const netguard::HTTPClient client = netguard::NewHTTPClient(milliseconds(600));
  for (const KnownServer& s : kLocalServers) {
    LocalServer server{
        .name = s.name, .port = s.port, .url = base::Sprintf("http://localhost:%d/v1", s.port)};
    // The HTTP probe runs only when the port probe fails. Each server costs at most about 300 +
    // 600 ms, and the six are tried one after another, so up to about 5.4 s in all.
    server.active = isPortOpen(s.port) || isHTTPAlive(client, server.url);
    report.local_servers.push_back(std::move(server));
  }
  report.desktop_clients = desktopClients();
  for (const CloudKey& key : kCloudKeys) {
    if (!sysutil::Getenv(key.variable).empty()) report.cloud_providers.emplace_back(key.provider);
  }
  return report;
}

std::string WriteSystemReport(const SystemReport& report) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("timestamp");
  w.String(report.timestamp);
  w.Key("local_servers");
  w.BeginArray();
  for (const LocalServer& s : report.local_servers) {
    w.BeginObject();
    w.Key("name");
    w.String(s.name);
    w.Key("port");
    w.Int(s.port);
    w.Key("url");
    w.String(s.url);
    w.Key("active");
    w.Bool(s.active);
    w.Key("details");
    w.String(s.details);
    w.EndObject();
  }
  w.EndArray();
  w.Key("desktop_clients");
  w.BeginArray();
  for (const DesktopClient& c : report.desktop_clients) {
    w.BeginObject();
    w.Key("name");
    w.String(c.name);
    w.Key("installed");
    w.Bool(c.installed);
    if (!c.config_path.empty()) {
      w.Key("config_path");
      w.String(c.config_path);
    }
    w.Key("mcp_linked");
    w.Bool(c.mcp_linked);
    w.EndObject();
  }
  w.EndArray();
  w.Key("cloud_providers");
  // An empty list is written as null rather than [], and readers of the report must accept both.
  if (report.cloud_providers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& p : report.cloud_providers) w.String(p);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace korvo::discovery
