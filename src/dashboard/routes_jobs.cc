// The run, job, webhook, history and sign-in routes of the dashboard.
#include "dashboard/routes_jobs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "dashboard/apiguard.h"
#include "dashboard/json_body.h"
#include "pathguard/pathguard.h"
#include "recipes/korvos.h"
#include "recipes/runlog.h"
#include "runtime/repairlog.h"
#include "runtime/runner.h"
#include "schema/workflow.h"
#include "secrets/store.h"
#include "sysutil/browser.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "workspace/workspace.h"

namespace korvo::dashboard {
namespace {

// Deadline of each run started by these routes, measured from the start of the run.
constexpr auto kRunLimit = std::chrono::hours(1);
// Number of entries requested from the run log by '/korvo/history'.
constexpr std::size_t kHistoryEntries = 50;

// Any result other than a not-found error counts as existing. A path whose kind cannot be read
// therefore counts as taken, and saving over it then needs the on-disk comparison or "replace".
bool exists(const std::string& path) {
  auto kind = sysutil::LinkKind(path);
  return kind || kind.error() != sysutil::kErrNotFound;
}

// The body when it is within the cap; ok false when it is longer.
struct CappedBody {
  bool ok = true;
  std::string_view text;
};
// With a cap of 100, a 101-byte body gives 'ok' false and empty text. A 100-byte body passes and
// is viewed, not copied.
CappedBody capBody(const Request& req, std::size_t cap) {
  if (req.body.size() > cap) return {.ok = false};
  return {.ok = true, .text = req.body};
}

// Parses an RFC 3339 date and time ("2025-01-31T14:25:01Z", "...+02:00", fractions allowed), in
// whole seconds: the system clock's nanoseconds end in 2262, and a far expiry is a real date.
std::optional<std::chrono::sys_seconds> parseRFC3339(std::string_view s) {
  // Reads exactly 'len' characters starting at 'at'. The whole field must convert, so "1x" fails.
  // A field running past the end of the string also fails.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, v);
    if (ec != std::errc() || p != s.data() + at + len) return std::nullopt;
    return v;
  };
  // Fixed positions of the separators. The shortest accepted form is date, time and "Z", which is
  // 20 characters.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       sec = num(17, 2);
  // Second 60 is accepted as a leap second; it adds a full minute, landing on the next minute's
  // second 0.
  if (!y || !mo || !d || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  std::size_t i = 19;
  // Fraction digits are skipped, so the result is truncated to whole seconds.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  int offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // For "+02:00", 'oh' is 2 and 'om' is 0, giving 120 minutes. The subtraction below turns
    // "T14:25:01+02:00" into 12:25:01 UTC.
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    // 'num(i + 4, 2)' succeeding already proves the string reaches 'i + 6', so index 'i + 3' is in
    // range when it is read.
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, such as a trailing space, is rejected. That is why callers trim
  // first.
  if (i != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y),
                                        std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Rejects dates that do not exist, such as day 30 of month 2, which pass the digit checks.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*sec) - std::chrono::minutes(offset_minutes);
}

// The saved recipe files of one search folder: regular ".json" files, in name order.
std::vector<std::string> jsonFilesIn(const std::string& dir) {
  // An unlistable folder gives no names. Sorting makes "first recipe" in 'findWebhookRecipe'
  // independent of the order the listing returns.
  std::vector<std::string> names;
  auto entries = sysutil::ListFolder(dir);
  if (!entries) return names;
  for (const sysutil::FolderEntry& e : *entries) {
    if (e.kind == sysutil::FileKind::kRegular && e.name.ends_with(".json")) {
      names.push_back(e.name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct WebhookRecipe {
  std::string bytes;
  std::string workflow_id;
};

// The first recipe of the search folders with a step whose trigger is "webhook:" + token.
std::optional<WebhookRecipe> findWebhookRecipe(std::string_view token) {
  // Folders are tried in 'RecipeSearchDirs' order, and files within each in name order. Files that
  // cannot be read within 'kMaxRecipeBytes', or that do not parse as a workflow, are skipped.
  for (const std::string& dir : workspace::RecipeSearchDirs()) {
    for (const std::string& name : jsonFilesIn(dir)) {
      auto bytes = sysutil::ReadWhole(sysutil::JoinPath(dir, name), recipes::kMaxRecipeBytes,
                                      /*no_follow=*/true);
      if (!bytes) continue;
      auto wf = schema::ParseWorkflow(*bytes);
      if (!wf) continue;
      bool match = false;
      for (const schema::Task& t : wf->tasks) {
        // Every trigger is compared whole, so the time taken tells nothing about the token.
        if (t.trigger.starts_with("webhook:") &&
            constantTimeEqual(std::string_view(t.trigger).substr(8), token)) {
          match = true;
        }
      }
      // Returns the first file with any matching step. Its raw bytes are what the webhook runs.
      if (match) return WebhookRecipe{std::move(*bytes), wf->workflow_id};
    }
  }
  return std::nullopt;
}

// 'expired' is true only when 'expires_at' parses as RFC 3339 and lies in the past; an empty or
// unparseable expiry counts as not expired. 'cookie_count' is the member count of a 'cookies'
// object. Otherwise it is the number of ";"-separated pieces of a non-blank 'cookie_string', so
// "a=1; b=2" counts 2, and it is 0 when neither is present.
nlohmann::ordered_json sessionSummary(std::string_view key, const nlohmann::json& value) {
  nlohmann::ordered_json s;
  s["session_key"] = std::string(key);
  s["domain"] = base::TextMember(value, "domain");
  s["captured_at"] = base::TextMember(value, "captured_at");
  const std::string expires = base::TextMember(value, "expires_at");
  if (!expires.empty()) s["expires_at"] = expires;
  bool expired = false;
  if (auto when = parseRFC3339(base::TrimSpace(expires))) {
    // 'now' is floored to whole seconds to match the whole-second expiry.
    expired = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) > *when;
  }
  s["expired"] = expired;
  std::int64_t count = 0;
  const nlohmann::json* cookies = base::FindMember(value, "cookies");
  const std::string cookie_string = base::TextMember(value, "cookie_string");
  if (cookies != nullptr && cookies->is_object()) {
    count = static_cast<std::int64_t>(cookies->size());
  } else if (!base::TrimSpace(cookie_string).empty()) {
    count = static_cast<std::int64_t>(base::Split(cookie_string, ";").size());
  }
  s["cookie_count"] = count;
  return s;
}

}  // namespace

// "abcdefgh" gives "abcd****(8 chars)". A token of four characters or fewer shows nothing but
// "****", so no short token is ever printed whole.
std::string maskToken(std::string_view token) {
  if (token.size() <= 4) return "****";
  return std::string(token.substr(0, 4)) + "****(" + std::to_string(token.size()) + " chars)";
}

// The runner is captured by reference, so it must outlive every copy of this handler.
Handler RunRoute(const runtime::Runner& runner) {
  return [&runner](const Request& req) -> Response {
    CappedBody body = capBody(req, kRecipeBodyLimit);
    // The size check comes first, so an oversized recipe is never parsed.
    if (!body.ok) {
      return JSONReply(400,
                       {{"error", base::Sprintf("read body: the recipe is larger than %d bytes",
                                                kRecipeBodyLimit)}});
    }
    // The run has an hour of its own, whatever happens to the request.
    const Context ctx = Context().WithTimeout(kRunLimit);
    // A run that cannot start gets 400. A run that finishes is recorded as an "app" run, then
    // answered 200 when it succeeded and 422 when it did not.
    auto result = runner.RunJSON(ctx, body.text);
    if (!result) return JSONReply(400, {{"error", result.error()}});
    recipes::recordRun("app", body.text, *result);
    return JSONTextReply(result->success ? 200 : 422, runtime::WriteRunResult(*result));
  };
}

// Checks in stages: parse (400), 'Prepare' (422, with repairs logged alongside the error), then
// each step's action type (422, naming the step). Repairs are logged with an empty error before
// the action-type check, so a recipe that fails that check has two log entries.
Response validateRoute(const Request& req) {
  CappedBody body = capBody(req, kRecipeBodyLimit);
  if (!body.ok) {
    return JSONReply(400, {{"error", base::Sprintf("read body: the recipe is larger than %d bytes",
                                                   kRecipeBodyLimit)}});
  }
  schema::Workflow wf;
  if (Status st = schema::UnmarshalWorkflow(body.text, wf); !st) {
    return JSONReply(400, {{"valid", false}, {"error", "invalid JSON: " + st.error()}});
  }
  if (Status st = wf.Prepare(); !st) {
    runtime::LogRepairs(wf.workflow_id, wf.Healed, st.error());
    return JSONReply(422, {{"valid", false}, {"error", st.error()}});
  }
  runtime::LogRepairs(wf.workflow_id, wf.Healed, "");
  for (const schema::Task& t : wf.tasks) {
    if (Status st = schema::ValidateActionType(t.action_type); !st) {
      runtime::LogRepairs(wf.workflow_id, {}, "step " + t.id + ": " + st.error());
      return JSONReply(422, {{"valid", false}, {"error", st.error()}, {"task", t.id}});
    }
  }
  nlohmann::ordered_json out;
  out["valid"] = true;
  out["task_count"] = wf.tasks.size();
  // Null rather than an empty array when the recipe needs no sign-in.
  out["required_auth"] = wf.required_auth.empty() ? nlohmann::ordered_json()
                                                  : nlohmann::ordered_json(wf.required_auth);
  // When 'Prepare' repaired anything, the repaired recipe is returned too, in member order. It is
  // left out if its written form does not re-parse.
  if (!wf.Healed.empty()) {
    out["repaired"] = wf.Healed;
    auto healed = base::ParseOrderedJSON(schema::WriteWorkflow(wf));
    if (healed) out["korvo"] = std::move(*healed);
  }
  return JSONTextReply(200, base::WriteJSON(out));
}

// An over-cap or non-object body gets the same 400 as a missing recipe. The recipe is parsed and
// prepared before anything is written. A repaired recipe is saved in its repaired form.
Response jobsSaveRoute(const Request& req) {
  if (req.method != "POST") return JSONReply(405, {{"error", "POST only"}});
  // Read in order, so the saved recipe keeps its members where the person put them.
  std::optional<nlohmann::ordered_json> body;
  if (CappedBody capped = capBody(req, kRecipeBodyLimit); capped.ok) {
    if (auto parsed = base::ParseOrderedJSON(capped.text); parsed && parsed->is_object()) {
      body = std::move(*parsed);
    }
  }
  const nlohmann::ordered_json* recipe = body ? base::FindMember(*body, "recipe") : nullptr;
  if (!body || recipe == nullptr || recipe->is_null()) {
    return JSONReply(400, {{"error", "a name and a recipe are required"}});
  }
  const nlohmann::ordered_json* name = base::FindMember(*body, "name");
  // 'safeJobFileName' returning "" marks a name it refuses, including a missing or non-string
  // name.
  const std::string file = recipes::safeJobFileName(
      name != nullptr && name->is_string() ? name->get<std::string>() : "");
  if (file.empty()) {
    return JSONReply(400, {{"error", "the recipe needs a name made of letters or numbers"}});
  }
  // A recipe sent as text is the recipe's own JSON; any other value is the recipe itself.
  std::string bytes = recipe->is_string() ? recipe->get<std::string>() : base::WriteJSON(*recipe);
  schema::Workflow wf;
  if (Status st = schema::UnmarshalWorkflow(bytes, wf); !st) {
    return JSONReply(400, {{"error", "that is not a readable korvo: " + st.error()}});
  }
  if (Status st = wf.Prepare(); !st) {
    return JSONReply(400, {{"error", "that recipe is not valid: " + st.error()}});
  }
  if (!wf.Healed.empty()) {
    runtime::LogRepairs(wf.workflow_id, wf.Healed, "");
    bytes = schema::WriteWorkflow(wf);
  }
  const std::string root = workspace::RecipesDir();
  const nlohmann::ordered_json* replace = base::FindMember(*body, "replace");
  const bool may_replace = replace != nullptr && replace->is_boolean() && replace->get<bool>();
  const std::string target = recipes::personalRecipePath(root, file);
  // Without "replace": true, an existing file blocks the save unless it is byte-for-byte what
  // would be written: the indented recipe plus a newline. A file that cannot be read also counts
  // as different and gets 409.
  if (!may_replace && exists(target)) {
    // Saving the same recipe again is no conflict; replacing another one needs the person's word.
    auto on_disk = sysutil::ReadWhole(target, recipes::kMaxRecipeBytes, /*no_follow=*/true);
    if (!on_disk || *on_disk != recipes::IndentRecipe(bytes) + "\n") {
      return JSONReply(
          409, {{"error", base::Sprintf("a different recipe called %q is already saved: send "
                                        "\"replace\": true to overwrite it, or choose another name",
                                        file)},
                {"exists", true},
                {"name", file}});
    }
  }
  // The reply carries the value 'writePersonalRecipe' returns under "saved".
  auto saved = recipes::writePersonalRecipe(root, file, bytes);
  if (!saved) return JSONReply(500, {{"error", saved.error()}});
  return JSONReply(200, {{"saved", *saved}, {"name", file}});
}

// Takes the first regular file '<name>.json' found in the search folders. It is moved into
// '<recipes>/_stopped' as '<name>_YYYYMMDD_HHMMSS.json', stamped in local time. The move never
// replaces a file, so two stops of the same name within one second give 500 'kExists'.
Response jobsStopRoute(const Request& req) {
  if (req.method != "POST") return JSONReply(405, {{"error", "POST only"}});
  auto body = ObjectBody(req, kSmallBodyLimit);
  // A missing, over-cap or non-object body gives an empty name, which 'safeJobFileName' is
  // expected to refuse so that the route answers 400.
  const std::string file = recipes::safeJobFileName(body ? base::TextMember(*body, "name") : "");
  if (file.empty()) return JSONReply(400, {{"error", "which recipe?"}});
  std::string found;
  for (const std::string& dir : workspace::RecipeSearchDirs()) {
    const std::string candidate = sysutil::JoinPath(dir, file + ".json");
    auto kind = sysutil::LinkKind(candidate);
    if (kind && *kind == sysutil::FileKind::kRegular) {
      found = candidate;
      break;
    }
  }
  if (found.empty()) return JSONReply(404, {{"error", "that recipe is not there"}});
  const std::string stopped = sysutil::JoinPath(workspace::RecipesDir(), "_stopped");
  if (Status st = sysutil::MakeDirsWithMode(stopped, 0755); !st) {
    return JSONReply(500, {{"error", st.error()}});
  }
  const std::string stamp =
      base::FormatTime("%Y%m%d_%H%M%S", base::LocalTime(std::chrono::system_clock::now()));
  const std::string target = sysutil::JoinPath(stopped, file + "_" + stamp + ".json");
  std::string err;
  switch (sysutil::MoveNoReplace(found, target, &err)) {
    case sysutil::MoveResult::kMoved:
      return JSONReply(200, {{"moved_to", target}});
    case sysutil::MoveResult::kExists:
      return JSONReply(
          500, {{"error", base::Sprintf("%q is already there; try again in a second", target)}});
    case sysutil::MoveResult::kFailed:
      break;
  }
  return JSONReply(500, {{"error", err}});
}

// Files that do not parse, or whose workflow has no steps, are left out. "name" falls back to the
// file name when the workflow has no id. "json" is the file's raw text, not a re-written form.
Response recipesRoute(const Request&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const recipes::RecipeFile& f : recipes::EnumerateRecipeFiles()) {
    auto wf = schema::ParseWorkflow(f.bytes);
    if (!wf || wf->tasks.empty()) continue;
    // Files lying directly in the recipes folder belong to no category.
    const std::string category = f.folder == "recipes" ? "all" : f.folder;
    nlohmann::ordered_json m;
    m["id"] = f.name;
    m["category"] = category;
    m["name"] = wf->workflow_id.empty() ? f.name : wf->workflow_id;
    m["desc"] = wf->description.empty() ? "Real workspace recipe file" : wf->description;
    m["tag"] = category + ":" + f.name;
    m["path"] = f.path;
    m["json"] = f.bytes;
    list.push_back(std::move(m));
  }
  return JSONTextReply(200, base::WriteJSON(list));
}

// The token is the path after '/korvo/webhook/' with its slashes trimmed, so
// "/korvo/webhook//abc/" gives "abc". Length is checked before any file is searched. The run then
// starts on a detached thread, and the caller gets 202 as soon as it starts.
Handler WebhookRoute(const runtime::Runner& runner) {
  return [&runner](const Request& req) -> Response {
    std::string_view token =
        std::string_view(req.path).substr(std::string_view("/korvo/webhook/").size());
    while (token.starts_with('/')) token.remove_prefix(1);
    while (token.ends_with('/')) token.remove_suffix(1);
    if (token.empty()) return JSONReply(400, {{"error", "token required"}});
    if (token.size() < kMinWebhookToken) {
      return JSONReply(
          400, {{"error", base::Sprintf("webhook tokens must be at least %d characters long: use a "
                                        "long random string in the recipe's \"webhook:\" trigger",
                                        kMinWebhookToken)}});
    }
    auto found = findWebhookRecipe(token);
    if (!found) {
      return JSONReply(404, {{"error", "no recipe with trigger webhook:" + std::string(token)}});
    }
    // The thread copies the recipe bytes and the masked token, and only the masked token is ever
    // logged. The runner is used by reference, so it must outlive the run.
    std::thread([&runner, bytes = found->bytes, masked = maskToken(token)] {
      try {
        auto result = runner.RunJSON(Context().WithTimeout(kRunLimit), bytes);
        if (!result) {
          base::Log(base::Sprintf("korvo/webhook %s: %v", masked, result.error()));
          return;
        }
        recipes::recordRun("webhook", bytes, *result);
        base::Log(base::Sprintf("korvo/webhook %s: ran %q success=%v", masked, result->workflow_id,
                                result->success));
      } catch (...) {
        // Nothing to do but say so: the request has long been answered.
        base::Log("korvo/webhook " + masked + ": the run stopped on an internal fault");
      }
    }).detach();
    return JSONReply(202, {{"accepted", true}, {"workflow_id", found->workflow_id}});
  };
}

// The entries are already JSON text, so the array is joined by hand. No entries gives "[]".
Response historyRoute(const Request&) {
  std::string out = "[";
  bool first = true;
  for (const recipes::runLogEntry& e : recipes::readRunLog(kHistoryEntries)) {
    if (!first) out += ",";
    first = false;
    out += recipes::WriteRunLogEntry(e);
  }
  out += "]";
  return JSONTextReply(200, std::move(out));
}

// Only GET and HEAD are answered, although the route table also lets POST through; POST gets 405
// here, with no 'Allow' header. A null store gives an empty list. Names are listed without their
// "session:" prefix, so "session:work" appears as "work". Entries that cannot be read, or are not
// JSON objects, are skipped.
Handler SessionsRoute(secrets::Store* store) {
  return [store](const Request& req) -> Response {
    if (req.method != "GET" && req.method != "HEAD") {
      return JSONReply(405, {{"error", "method not allowed"}});
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (store != nullptr) {
      for (const std::string& name : store->List()) {
        if (!name.starts_with("session:")) continue;
        auto value = store->Get(name);
        if (!value) continue;
        auto parsed = base::ParseJSON(*value);
        if (!parsed || !parsed->is_object()) continue;
        list.push_back(sessionSummary(std::string_view(name).substr(8), *parsed));
      }
    }
    nlohmann::ordered_json out;
    out["sessions"] = std::move(list);
    return JSONTextReply(200, base::WriteJSON(out));
  };
}

// The key is trimmed, so " work " revokes "session:work". A missing, over-cap or non-object body
// gives an empty key and 400. With a null store nothing is deleted, yet the reply is still 200.
Handler SessionsRevokeRoute(secrets::Store* store) {
  return [store](const Request& req) -> Response {
    auto body = ObjectBody(req, kSmallBodyLimit);
    const std::string key(base::TrimSpace(body ? base::TextMember(*body, "session_key") : ""));
    if (key.empty()) return JSONReply(400, {{"error", "session_key is required"}});
    if (store != nullptr) {
      if (Status st = store->Delete("session:" + key); !st) {
        return JSONReply(500, {{"error", st.error()}});
      }
    }
    return JSONReply(200, {{"revoked", key}});
  };
}

// The path is trimmed and cleaned, then must pass 'pathguard' for reading (403 otherwise). It must
// name an existing regular file (404 otherwise). Only after both checks is it handed to
// 'RevealFile'.
Response revealRoute(const Request& req) {
  if (req.method != "POST") return JSONReply(405, {{"error", "POST only"}});
  auto body = ObjectBody(req, kSmallBodyLimit);
  const std::string path(base::TrimSpace(body ? base::TextMember(*body, "path") : ""));
  if (path.empty()) return JSONReply(400, {{"error", "a file path is required"}});
  auto checked = pathguard::CheckPath(sysutil::CleanPath(path), pathguard::PathUse::kRead);
  if (!checked) return JSONReply(403, {{"error", checked.error().message}});
  auto info = sysutil::Stat(*checked);
  if (!info || info->kind != sysutil::FileKind::kRegular) {
    return JSONReply(404, {{"error", "that file is not there"}});
  }
  if (Status st = sysutil::RevealFile(*checked); !st)
    return JSONReply(500, {{"error", st.error()}});
  return JSONReply(200, {{"ok", true}});
}

}  // namespace korvo::dashboard
