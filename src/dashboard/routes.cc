// The dashboard's route table and its router.
#include "dashboard/routes.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "ai/engine.h"
#include "base/json.h"
#include "dashboard/backup.h"
#include "dashboard/json_body.h"
#include "dashboard/page.h"
#include "dashboard/routes_jobs.h"
#include "dashboard/routes_settings.h"
#include "dashboard/update_check.h"
#include "discovery/discovery.h"
#include "mcp/setup.h"
#include "runtime/repairlog.h"

namespace korvo::dashboard {
namespace {

// HEAD shares the GET bit. An unknown method maps to 0, which matches no route's bit set, so the
// router answers it with 405.
unsigned methodBit(std::string_view m) {
  if (m == "GET" || m == "HEAD") return kGet;
  if (m == "POST") return kPost;
  if (m == "PUT") return kPut;
  if (m == "PATCH") return kPatch;
  if (m == "DELETE") return kDelete;
  if (m == "OPTIONS") return kOptions;
  return 0;
}

// Lists the names in the fixed 'kNames' order. 'kGet | kPost' (3) gives "GET, HEAD, POST", and
// 'kAny' gives all six names.
std::string allowHeader(unsigned methods) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {kGet, "GET, HEAD"}, {kPost, "POST"},     {kPut, "PUT"},
      {kPatch, "PATCH"},   {kDelete, "DELETE"}, {kOptions, "OPTIONS"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((methods & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// 'product_name' is called on each request, so every answer takes its next name.
Response health(const RouteDeps& deps) {
  nlohmann::json body = {{"status", "ok"},
                         {"engine", deps.product_name()},
                         {"version", deps.version},
                         {"started_at", deps.started_at}};
  // The page shows its update banner from this member.
  if (std::string newer = newerVersion(getLatestVersionCached(), deps.version); !newer.empty()) {
    // Added only when 'newerVersion' returns a non-empty string.
    body["latest_version"] = newer;
  }
  return JSONReply(200, body);
}

// The helpers called by this and the next routes return finished JSON text, so it is sent as is
// rather than rebuilt.
Response usage(const Request&) {
  return JSONTextReply(200, ai::UsageStatsJSON(ai::GetUsageStats()));
}

Response repairs(const Request&) {
  return JSONTextReply(200, runtime::WriteRepairLogSummary(runtime::SummarizeRepairLog()));
}

Response mcpStatus(const Request&) {
  return JSONTextReply(200, mcp::WriteMCPStatus(mcp::getMCPStatusData()));
}

// Setup output goes to a stream that is thrown away, and its result is ignored. The reply is the
// MCP status read afterwards, so it reflects whatever the setup did.
Response mcpSetup(const Request&) {
  std::ostringstream quiet;
  (void)mcp::RunSetup(/*silent=*/true, quiet);
  return JSONTextReply(200, mcp::WriteMCPStatus(mcp::getMCPStatusData()));
}

Response mcpUninstall(const Request&) {
  std::ostringstream quiet;
  (void)mcp::RunUninstall(/*silent=*/true, quiet);
  return JSONTextReply(200, mcp::WriteMCPStatus(mcp::getMCPStatusData()));
}

// Requires an object with a string 'target' and a boolean 'enable'. Any other shape gets 400
// before anything is changed. The toggle's own result is ignored, and the reply is the status read
// after it.
Response mcpToggle(const Request& req) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object() || !body->contains("target") || !(*body)["target"].is_string() ||
      !body->contains("enable") || !(*body)["enable"].is_boolean()) {
    return JSONReply(400, {{"error", "invalid payload"}});
  }
  (void)mcp::toggleMCPClientTarget((*body)["target"].get<std::string>(),
                                   (*body)["enable"].get<bool>());
  return JSONTextReply(200, mcp::WriteMCPStatus(mcp::getMCPStatusData()));
}

Response discoveryReport(const Request&) {
  return JSONTextReply(200, discovery::WriteSystemReport(discovery::DiscoverAISystem()));
}

}  // namespace

// Used for every route whose handler is not built yet. The request path is echoed back.
Response notInThisBuild(const Request& req) {
  return JSONReply(
      501, {{"error", "this part of the dashboard is not in this build yet"}, {"path", req.path}});
}

// Handlers are built once per call, and 'ApplySavedAIHost' also runs on every call. Paths ending
// in "/" ('/korvo/webhook/', '/korvo/checkpoint/') serve every path below them. The exact
// '/korvo/checkpoint/pending' entry still wins for that one path.
std::vector<Route> DashboardRoutes(const RouteDeps& deps) {
  // Conversion to 'Handler' is done once here and shared by every placeholder entry below.
  const Handler later = notInThisBuild;
  const Handler healthRoute = [deps](const Request&) { return health(deps); };
  // Without a runner (a table built for its shape alone) the run routes are not there yet.
  const Handler runRoute = deps.runner != nullptr ? RunRoute(*deps.runner) : later;
  // The run and webhook handlers keep a reference to '*deps.runner', which 'RouteDeps' says
  // outlives the routes.
  const Handler webhookRoute = deps.runner != nullptr ? WebhookRoute(*deps.runner) : later;
  const Handler sessionsRoute = SessionsRoute(deps.secrets);
  const Handler revokeRoute = SessionsRevokeRoute(deps.secrets);
  ApplySavedAIHost();
  // clang-format off
  return {
      {"/health",                   kAny,                    healthRoute},
      {"/korvo/run",                kPost,                   runRoute},
      {"/korvo/validate",           kPost,                   validateRoute},
      {"/korvo/jobs/save",          kAny,                    jobsSaveRoute},
      {"/korvo/jobs/stop",          kAny,                    jobsStopRoute},
      {"/korvo/webhook/",           kAny,                    webhookRoute},
      {"/korvo/history",            kAny,                    historyRoute},
      {"/korvo/recipes",            kAny,                    recipesRoute},
      {"/korvo/reveal",             kAny,                    revealRoute},
      {"/korvo/stream",             kGet,                    later},
      {"/korvo/checkpoint/",        kPost,                   later},
      {"/korvo/checkpoint/pending", kAny,                    later},
      {"/korvo/sessions",           kGet | kPost,            sessionsRoute},
      {"/korvo/sessions/revoke",    kPost,                   revokeRoute},
      {"/mcp/sse",                  kGet | kPost,            later},
      {"/mcp/message",              kGet | kPost,            later},
      {"/korvo/ai/chat",            kPost,                   later},
      {"/korvo/autocomplete",       kPost | kOptions,        later},
      {"/korvo/ai/options",         kGet | kPost,            later},
      {"/korvo/ai/choice",          kGet | kPost,            later},
      {"/korvo/mirel/models",       kGet | kPost,            later},
      {"/korvo/mirel/load",         kGet | kPost,            later},
      {"/korvo/recipes/import",     kPost,                   later},
      {"/korvo/recipes/save",       kPost,                   later},
      {"/korvo/lessons",            kGet | kPost,            later},
      {"/korvo/memory",             kAny,                    memoryRoute},
      {"/korvo/prefs",              kAny,                    prefsRoute},
      {"/korvo/folders",            kAny,                    foldersRoute},
      {"/korvo/programs",           kAny,                    programsRoute},
      {"/korvo/pathinfo",           kAny,                    pathinfoRoute},
      {"/korvo/backup",             kGet | kPost,            backupRoute},
      {"/korvo/restore",            kAny,                    restoreRoute},
      {"/korvo/pick",               kPost,                   later},
      {"/korvo/upload",             kPost,                   later},
      {"/korvo/make/drop_sheet",    kPost,                   later},
      {"/korvo/usage",              kAny,                    usage},
      {"/korvo/discovery",          kAny,                    discoveryReport},
      {"/korvo/repairs",            kAny,                    repairs},
      {"/korvo/mcp/status",         kAny,                    mcpStatus},
      {"/korvo/mcp/setup",          kPost,                   mcpSetup},
      {"/korvo/mcp/uninstall",      kPost,                   mcpUninstall},
      {"/korvo/mcp/toggle",         kPost,                   mcpToggle},
  };
  // clang-format on
}

// Each replacement overwrites the first entry with its path, keeping that entry's place in the
// table; otherwise it is appended. If two replacements share a path, the second overwrites the
// first, because the first has already been added.
void SetRoutes(std::vector<Route>& routes, std::vector<Route> replacements) {
  for (Route& r : replacements) {
    auto same = std::find_if(routes.begin(), routes.end(),
                             [&](const Route& old) { return old.path == r.path; });
    if (same != routes.end()) {
      *same = std::move(r);
    } else {
      routes.push_back(std::move(r));
    }
  }
}

// The table is frozen behind a shared_ptr to const, so every copy of the returned handler reads
// the same routes without copying them.
Handler NewRouter(std::vector<Route> routes) {
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  return [table](const Request& req) -> Response {
    const Route* best = nullptr;
    // An exact match stops the scan even after a prefix route was chosen. '/korvo/webhook/abc'
    // takes the '/korvo/webhook/' prefix route, while '/korvo/webhook' matches nothing and falls
    // to the 404 below. Among prefix routes, a longer one replaces a shorter one.
    for (const Route& r : *table) {
      if (r.path == req.path) {
        best = &r;
        break;
      }
      if (r.path.ends_with('/') && req.path.starts_with(r.path) &&
          (best == nullptr || r.path.size() > best->path.size())) {
        best = &r;
      }
    }
    if (best == nullptr) {
      // Unmatched API-looking paths get a JSON 404 rather than the page.
      if (req.path.starts_with("/korvo/") || req.path.starts_with("/mcp/")) {
        return JSONReply(404, {{"error", "no such API route"}, {"path", req.path}});
      }
      if (req.path == "/" || req.path == "/index.html") {
        // HEAD maps to 'kGet', so HEAD of the page is allowed.
        if (methodBit(req.method) != kGet) {
          Response res = JSONReply(405, {{"error", "method not allowed"}});
          res.SetHeader("Allow", "GET, HEAD");
          return res;
        }
        return DashboardPage();
      }
      return JSONReply(404, {{"error", "not found"}, {"path", req.path}});
    }
    // The 'Allow' header lists the methods in the route's bit set.
    if ((methodBit(req.method) & best->methods) == 0) {
      Response res = JSONReply(405, {{"error", "method not allowed"}});
      res.SetHeader("Allow", allowHeader(best->methods));
      return res;
    }
    return best->handler(req);
  };
}

}  // namespace korvo::dashboard
