// The settings routes of the dashboard: preferences, allow lists, memories and the path check.
#include "dashboard/routes_settings.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ai/settings.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "chat/memories.h"
#include "dashboard/json_body.h"
#include "pathguard/allowed_folders.h"
#include "pathguard/allowed_programs.h"
#include "pathguard/pathguard.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "workspace/app_settings.h"

namespace korvo::dashboard {
namespace {

// Caps passed to ObjectBody for each route's request body; pathinfo allows 1 MiB because one
// request can carry many paths, memories 16 KiB, the others 4 KiB.
constexpr std::size_t kPrefsBodyLimit = 4096;
constexpr std::size_t kListBodyLimit = 4096;
constexpr std::size_t kMemoryBodyLimit = std::size_t{16} << 10;
constexpr std::size_t kPathinfoBodyLimit = std::size_t{1} << 20;
// At most this many file paths are listed for one expanded folder.
constexpr std::size_t kMaxExpandedFiles = 500;
// Longest recipe id, in bytes, that a prefs POST accepts; a longer one gets 400.
constexpr std::size_t kMaxPrefsId = 300;

// Held for the whole prefs request so that two POSTs cannot both load the file and one overwrite
// the other's change.
std::mutex prefs_mu;
// Serializes the load, change and save of the memories in the same way.
std::mutex memory_mu;

// A member that must be text when present: nullopt when absent, false in ok when of another kind.
struct TextMember {
  // ok is false only when the member exists with a non-null value of the wrong kind; absent and
  // JSON null both give ok with no value, so {"id": 5} is refused while {"id": null} counts as no
  // id.
  bool ok = true;
  std::optional<std::string> value;
};
TextMember optionalText(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return {.ok = false};
  return {.ok = true, .value = v->get<std::string>()};
}
struct BoolMember {
  bool ok = true;
  std::optional<bool> value;
};
// Same rule as optionalText, for booleans: {"pin": "yes"} gives ok false.
BoolMember optionalBool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return {.ok = false};
  return {.ok = true, .value = v->get<bool>()};
}

// A missing or non-array member gives an empty list, and non-string items are dropped silently:
// ["a", 1, "b"] becomes ["a", "b"].
std::vector<std::string> textList(const nlohmann::json& obj, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = base::FindMember(obj, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const nlohmann::json& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// ordered_json keeps the keys as pinned, hidden, local_ai_host; the host key is left out when
// empty, so clearing the host removes it from the file; indent 0 is used for replies, 2 for the
// file.
std::string writePrefs(const Prefs& p, int indent) {
  nlohmann::ordered_json j;
  j["pinned"] = p.pinned;
  j["hidden"] = p.hidden;
  if (!p.local_ai_host.empty()) j["local_ai_host"] = p.local_ai_host;
  return base::WriteJSON(j, {.indent = indent});
}

// Removes every copy of id, not just the first.
void removeID(std::vector<std::string>& list, const std::string& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

Response listAnswer(const char* key, const std::vector<std::string>& entries) {
  nlohmann::ordered_json j;
  j[key] = entries;  // an empty list, never null
  return JSONTextReply(200, base::WriteJSON(j));
}

using Loader = std::vector<std::string> (*)();
using Allower = std::expected<std::string, std::string> (*)(std::string_view);
using Remover = Status (*)(std::string_view);

// Shared by the program and folder lists. A POST with a non-empty "remove" only removes and
// ignores "allow"; otherwise the allower gets "allow", or "" when it is absent. A remover failure
// gives 500, an allower refusal 400 with its message, and which is the 400 message for a malformed
// body. Every success answers with the list as loaded after the change.
Response allowListRoute(const Request& req, const char* key, const char* which, Loader load,
                        Allower allow, Remover remove) {
  if (req.method == "POST") {
    auto body = ObjectBody(req, kListBodyLimit);
    // A missing or non-object body is marked not ok, so it ends in the same 400 as a wrongly typed
    // member.
    TextMember add = body ? optionalText(*body, "allow") : TextMember{.ok = false};
    TextMember drop = body ? optionalText(*body, "remove") : TextMember{.ok = false};
    if (!add.ok || !drop.ok) return JSONReply(400, {{"error", which}});
    if (drop.value && !drop.value->empty()) {
      if (Status st = remove(*drop.value); !st) return JSONReply(500, {{"error", st.error()}});
    } else if (auto added = allow(add.value.value_or("")); !added) {
      return JSONReply(400, {{"error", added.error()}});
    }
  } else if (req.method != "GET" && req.method != "HEAD") {
    return JSONReply(405, {{"error", "GET or POST"}});
  }
  return listAnswer(key, load());
}

// The suffix test is case-insensitive: "Report.PDF" matches.
bool expandable(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  for (const char* ext : {".pdf", ".docx", ".txt", ".md", ".csv"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// Gives "blocked" when the path check refuses reading, "missing" when Stat fails or finds nothing,
// "file" for anything that is not a folder, and "folder" otherwise; only folders can carry
// "files".
nlohmann::ordered_json pathReport(const std::string& path, bool expand) {
  nlohmann::ordered_json r;
  r["path"] = path;
  auto checked = pathguard::CheckPath(path, pathguard::PathUse::kRead);
  if (!checked) {
    r["kind"] = "blocked";
    return r;
  }
  sysutil::CheckedPathsScope scope;
  auto info = sysutil::Stat(*checked);
  if (!info || info->kind == sysutil::FileKind::kMissing) {
    r["kind"] = "missing";
    return r;
  }
  if (info->kind != sysutil::FileKind::kFolder) {
    r["kind"] = "file";
    return r;
  }
  r["kind"] = "folder";
  if (!expand) return r;
  std::vector<std::string> names;
  // A folder that cannot be listed is still reported as a folder, just without files.
  if (auto entries = sysutil::ListFolder(*checked)) {
    for (const sysutil::FolderEntry& e : *entries) {
      if (e.kind == sysutil::FileKind::kRegular && expandable(e.name)) names.push_back(e.name);
    }
  }
  // Sorting before the cut makes the kept 500 the first ones by name, the same on every call.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxExpandedFiles) names.resize(kMaxExpandedFiles);
  std::vector<std::string> files;
  files.reserve(names.size());
  for (const std::string& n : names) {
    // Entries are joined to the path as it was sent after cleaning, not to the checked form.
    files.push_back(sysutil::JoinPath(path, n));
  }
  // The key is omitted when no file matched, rather than sent as an empty list.
  if (!files.empty()) r["files"] = std::move(files);
  return r;
}

}  // namespace

std::string prefsPath() {
  const std::string dir = workspace::AppSettingsDir();
  return dir.empty() ? "" : sysutil::FromPath(sysutil::ToPath(dir) / "korvo_prefs.json");
}

Prefs loadPrefs() {
  Prefs p;
  const std::string path = prefsPath();
  if (path.empty()) return p;
  // The read is capped at 4 MiB (4 << 20); anything that fails here falls back to empty prefs.
  auto bytes = sysutil::ReadWhole(path, std::int64_t{4} << 20, /*no_follow=*/true);
  if (!bytes) return p;
  auto parsed = base::ParseJSON(*bytes);
  if (!parsed || !parsed->is_object()) return p;
  p.pinned = textList(*parsed, "pinned");
  p.hidden = textList(*parsed, "hidden");
  // A host of the wrong type is treated as no host rather than making the whole file unusable.
  TextMember host = optionalText(*parsed, "local_ai_host");
  p.local_ai_host = host.value.value_or("");
  return p;
}

void ApplySavedAIHost() {
  // A blank or space-only saved host leaves the AI settings as they are.
  const std::string host(base::TrimSpace(loadPrefs().local_ai_host));
  if (!host.empty()) ai::Settings().SetLocalAIHost(host);
}

Response prefsRoute(const Request& req) {
  std::lock_guard lock(prefs_mu);
  if (req.method == "GET" || req.method == "HEAD")
    return JSONTextReply(200, writePrefs(loadPrefs(), 0));
  if (req.method != "POST") return JSONReply(405, {{"error", "GET or POST"}});
  auto body = ObjectBody(req, kPrefsBodyLimit);
  TextMember id = body ? optionalText(*body, "id") : TextMember{.ok = false};
  BoolMember pin = body ? optionalBool(*body, "pin") : BoolMember{.ok = false};
  BoolMember hide = body ? optionalBool(*body, "hide") : BoolMember{.ok = false};
  TextMember host = body ? optionalText(*body, "local_ai_host") : TextMember{.ok = false};
  if (!id.ok || !pin.ok || !hide.ok || !host.ok) {
    return JSONReply(400, {{"error", "invalid prefs body"}});
  }
  const std::string recipe = id.value.value_or("");
  // A body must name a recipe or carry a host, so {"local_ai_host": "..."} alone is accepted; an
  // id over 300 bytes is refused either way.
  if ((recipe.empty() && !host.value) || recipe.size() > kMaxPrefsId) {
    return JSONReply(400, {{"error", "which recipe?"}});
  }
  Prefs p = loadPrefs();
  // The host is trimmed; sending "" clears it.
  if (host.value) p.local_ai_host = std::string(base::TrimSpace(*host.value));
  if (!recipe.empty()) {
    // pin true moves the id to the end of pinned and out of hidden; pin false only unpins; an
    // absent pin changes nothing.
    if (pin.value) {
      removeID(p.pinned, recipe);
      if (*pin.value) {
        p.pinned.push_back(recipe);
        removeID(p.hidden, recipe);
      }
    }
    // hide runs after pin, so {"pin": true, "hide": true} ends with the recipe hidden and not
    // pinned.
    if (hide.value) {
      removeID(p.hidden, recipe);
      if (*hide.value) {
        p.hidden.push_back(recipe);
        removeID(p.pinned, recipe);
      }
    }
  }
  const std::string path = prefsPath();
  if (path.empty()) {
    return JSONReply(500, {{"error", "there is no settings folder to keep preferences in"}});
  }
  // The folder is created owner-only (0700) and the file is written 0600.
  if (Status st = sysutil::MakeDirsWithMode(workspace::AppSettingsDir(), 0700); !st) {
    return JSONReply(500, {{"error", st.error()}});
  }
  if (Status st = sysutil::ReplaceFileAtomic(path, writePrefs(p, 2) + "\n", 0600); !st) {
    return JSONReply(500, {{"error", st.error()}});
  }
  // Only once saved, so the settings never name a host the file does not.
  if (host.value) ai::Settings().SetLocalAIHost(p.local_ai_host);
  // The answer is the saved prefs, compact.
  return JSONTextReply(200, writePrefs(p, 0));
}

Response programsRoute(const Request& req) {
  return allowListRoute(req, "programs", "which program?", pathguard::LoadAllowedPrograms,
                        pathguard::AllowProgram, pathguard::RemoveProgram);
}

Response foldersRoute(const Request& req) {
  return allowListRoute(req, "folders", "which folder?", pathguard::LoadAllowedFolders,
                        pathguard::AllowFolder, pathguard::RemoveFolder);
}

Response memoryRoute(const Request& req) {
  std::lock_guard lock(memory_mu);
  if (req.method == "GET" || req.method == "HEAD") {
    return JSONTextReply(200, chat::WriteMemories(chat::loadMemories()));
  }
  if (req.method != "POST") return JSONReply(405, {{"error", "GET or POST"}});
  auto body = ObjectBody(req, kMemoryBodyLimit);
  TextMember text = body ? optionalText(*body, "text") : TextMember{.ok = false};
  TextMember del = body ? optionalText(*body, "delete") : TextMember{.ok = false};
  if (!text.ok || !del.ok) return JSONReply(400, {{"error", "unreadable request"}});
  std::vector<chat::memoryNote> notes = chat::loadMemories();
  // A non-empty "delete" wins over "text"; an unknown id removes nothing but still saves and
  // answers 200.
  if (del.value && !del.value->empty()) {
    std::erase_if(notes, [&](const chat::memoryNote& n) { return n.id == *del.value; });
  } else {
    const std::string sent = text.value.value_or("");
    const std::string_view trimmed = base::TrimSpace(sent);
    // Text made only of spaces is refused.
    if (trimmed.empty()) return JSONReply(400, {{"error", "nothing to remember"}});
    // The cap applies only to adding; deleting always works.
    if (notes.size() >= chat::kMaxMemories) {
      return JSONReply(400,
                       {{"error", base::Sprintf("there are already %d memories; remove some first",
                                                chat::kMaxMemories)}});
    }
    const auto now = std::chrono::system_clock::now();
    // The id is "m" plus nanoseconds since the epoch, e.g. "m1700000000123456789"; the trimmed
    // text is cut to kMaxMemoryBytes with CutUTF8.
    notes.push_back(
        {.id = "m" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        now.time_since_epoch())
                                        .count()),
         .text = std::string(base::CutUTF8(trimmed, chat::kMaxMemoryBytes)),
         .time = base::RFC3339Local(now)});
  }
  if (Status st = chat::saveMemories(notes); !st) return JSONReply(500, {{"error", st.error()}});
  return JSONTextReply(200, chat::WriteMemories(notes));
}

// Absent or null "paths" gives 200 with an empty array; one report follows per kept path, in the
// order sent.
Response pathinfoRoute(const Request& req) {
  if (req.method != "POST") return JSONReply(405, {{"error", "POST only"}});
  auto body = ObjectBody(req, kPathinfoBodyLimit);
  const nlohmann::json* paths = body ? base::FindMember(*body, "paths") : nullptr;
  BoolMember expand = body ? optionalBool(*body, "expand") : BoolMember{.ok = false};
  if (!expand.ok || (paths != nullptr && !paths->is_null() && !paths->is_array())) {
    return JSONReply(400, {{"error", "unreadable request"}});
  }
  nlohmann::ordered_json reports = nlohmann::ordered_json::array();
  if (paths != nullptr && paths->is_array()) {
    // Every element is checked before any is reported, so one non-string refuses the whole request
    // with no partial answer.
    for (const nlohmann::json& p : *paths) {
      if (!p.is_string()) return JSONReply(400, {{"error", "unreadable request"}});
    }
    for (const nlohmann::json& p : *paths) {
      // Surrounding spaces and quotes are stripped, so a pasted "\"/a/b\"" is checked as /a/b.
      const std::string trimmed(base::TrimSpaceAndQuotes(p.get<std::string>()));
      if (trimmed.empty()) continue;
      const std::string cleaned = sysutil::CleanPath(trimmed);
      // Paths that are empty or clean to "." are skipped without a report.
      if (cleaned.empty() || cleaned == ".") continue;
      reports.push_back(pathReport(cleaned, expand.value.value_or(false)));
    }
  }
  return JSONTextReply(200, base::WriteJSON(reports));
}

}  // namespace korvo::dashboard
