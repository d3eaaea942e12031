// The repair log: classification, appending with rotation, and the summary.
#include "runtime/repairlog.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/app_settings.h"

namespace korvo::runtime {
namespace {

constexpr std::uintmax_t kRotateAbove = 2097152;
// A line longer than this is not an entry the program wrote; it is skipped.
constexpr std::size_t kMaxLine = std::size_t{64} * 1024;
constexpr std::size_t kTopClusters = 20;

std::mutex log_mu;

bool holdsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

void writeStringList(base::JSONWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

std::vector<std::string> stringList(const nlohmann::json& entry, const char* key) {
  std::vector<std::string> out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::string ClassifyErrorAtlas(std::string_view text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  if (t.empty()) return "";
  if (holdsAny(t, {"no-op", "changed nothing", "identical"})) return "No-Op Retry Error";
  if (holdsAny(t, {"implicit output", "expected a number", "expected a date",
                   "does not appear in the source", "did not agree"})) {
    return "Implicit Output Validation Error";
  }
  if (holdsAny(t,
               {"which you did not ask for", "was set to watch a folder, which you did not ask"})) {
    return "Unnecessary / Unasked Action";
  }
  if (holdsAny(t, {"no step saved", "gave the recipe a name", "is now called", "required",
                   "left out", "inserted step", "rebuilt inner steps"})) {
    return "Missing Required Element";
  }
  if (holdsAny(t, {"made-up user name", "invented", "example.com", "placeholder"})) {
    return "Factual Error / Hallucination";
  }
  if (holdsAny(t, {"is not there", "not found", "nearest match", "really in"})) {
    return "Incorrect Identification";
  }
  // Healing writes `kind "x" read as "y"` when it reads one step kind as another: that is a tool
  // choice, not a misreading of the recipe.
  const bool kind_note = holdsAny(t, {"kind \""}) && holdsAny(t, {"read as \""});
  if (!kind_note) {
    if (holdsAny(t, {"read as a file step", "read as \"", "file operation", "used \"", "stdout",
                     "payload", "watched", "now watches"})) {
      return "Specification Misinterpretation";
    }
    if (holdsAny(t,
                 {"after:", "trigger", "cycle", "duplicate", "condition", "inner steps", "loop"})) {
      return "Control Flow / Dependency Error";
    }
    if (holdsAny(t, {"json", "truncated", "parse", "syntax"})) return "Output Formatting Error";
  }
  return "Tool/API Usage Error";
}

std::vector<std::string> ClassifyErrorAtlasAll(const std::vector<std::string>& notes,
                                               std::string_view refusal) {
  std::vector<std::string> out;
  auto add = [&](std::string category) {
    if (!category.empty() && std::find(out.begin(), out.end(), category) == out.end()) {
      out.push_back(std::move(category));
    }
  };
  for (const std::string& n : notes) add(ClassifyErrorAtlas(n));
  if (!refusal.empty()) add(ClassifyErrorAtlas(refusal));
  return out;
}

std::string repairLogPath() {
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / "repairs.jsonl").string();
}

void LogRepairs(std::string_view workflow_id, const std::vector<std::string>& notes,
                std::string_view refusal) {
  if (notes.empty() && refusal.empty()) return;
  const std::vector<std::string> categories = ClassifyErrorAtlasAll(notes, refusal);
  std::string error_category;
  if (!refusal.empty()) {
    error_category = ClassifyErrorAtlas(refusal);
  } else if (!categories.empty()) {
    error_category = categories.front();
  }
  base::JSONWriter w;
  w.BeginObject();
  w.Key("all_categories");
  writeStringList(w, categories);
  w.Key("error_category");
  w.String(error_category);
  w.Key("fixed");
  writeStringList(w, notes);
  w.Key("refused");
  w.String(refusal);
  w.Key("time");
  w.String(base::RFC3339Local(std::chrono::system_clock::now()));
  w.Key("korvo");
  w.String(workflow_id);
  w.EndObject();
  const std::string line = w.Take() + "\n";

  const std::string path = repairLogPath();
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(log_mu);
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) > kRotateAbove && !ec) {
    std::filesystem::rename(path, path + ".old", ec);
  }
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  (void)sysutil::SetFileMode(sysutil::FromPath(dir), 0700);
  // One write per entry, so entries from other processes never interleave inside a line. The
  // log is a help, not a duty: a failed write loses one entry and nothing else.
  (void)sysutil::AppendFile(path, line, 0600);
}

RepairLogSummary SummarizeRepairLog() {
  RepairLogSummary s;
  const std::string path = repairLogPath();
  if (path.empty()) return s;
  std::lock_guard<std::mutex> lock(log_mu);
  std::ifstream in(path, std::ios::binary);
  if (!in) return s;
  std::map<std::string, std::int64_t> refusals;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) continue;
    auto entry = base::ParseJSON(line);
    if (!entry || !entry->is_object()) continue;
    const std::vector<std::string> fixed = stringList(*entry, "fixed");
    std::string refused;
    if (auto it = entry->find("refused"); it != entry->end() && it->is_string()) {
      refused = std::string(base::TrimSpace(it->get<std::string>()));
    }
    ++s.total_entries;
    s.total_fixed += static_cast<std::int64_t>(fixed.size());
    if (!refused.empty()) {
      ++s.total_refused;
      ++refusals[refused];
    }
    std::vector<std::string> categories = stringList(*entry, "all_categories");
    if (categories.empty()) categories = ClassifyErrorAtlasAll(fixed, refused);
    for (const std::string& c : categories) ++s.by_category[c];
  }
  for (const auto& [reason, count] : refusals) {
    s.top_unhealed_rules.push_back({reason, ClassifyErrorAtlas(reason), count});
  }
  std::stable_sort(
      s.top_unhealed_rules.begin(), s.top_unhealed_rules.end(),
      [](const UnhealedCluster& a, const UnhealedCluster& b) { return a.count > b.count; });
  if (s.top_unhealed_rules.size() > kTopClusters) s.top_unhealed_rules.resize(kTopClusters);
  return s;
}

std::string WriteRepairLogSummary(const RepairLogSummary& s) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("total_entries");
  w.Int(s.total_entries);
  w.Key("total_fixed");
  w.Int(s.total_fixed);
  w.Key("total_refused");
  w.Int(s.total_refused);
  w.Key("by_category");
  w.BeginObject();
  for (const auto& [category, count] : s.by_category) {
    w.Key(category);
    w.Int(count);
  }
  w.EndObject();
  w.Key("top_unhealed_rules");
  w.BeginArray();
  for (const UnhealedCluster& c : s.top_unhealed_rules) {
    w.BeginObject();
    w.Key("reason");
    w.String(c.reason);
    w.Key("category");
    w.String(c.category);
    w.Key("count");
    w.Int(c.count);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace korvo::runtime
