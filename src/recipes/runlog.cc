/*
 * Keeps a JSON-lines history of finished runs and builds a short text summary of one run.
 * recordRun and recordMissed fill a runLogEntry and pass it to appendRunLogEntry, which serializes
 * it with WriteRunLogEntry, appends one line while holding the log's lock file and then trims.
 * readRunLog takes the same lock, loads every decodable line through readLines and decodeEntry,
 * and returns the newest first. Trimming rewrites the whole file, and only after a complete read,
 * so a read that fails partway never costs older entries. quietSummary shares savedPathOf and
 * cutWithDots with recordRun but writes nothing.
 */
#include "recipes/runlog.h"

#include <chrono>
#include <filesystem>
#include <re2/re2.h>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "runtime/runner.h"
#include "schema/workflow.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/app_settings.h"

namespace korvo::recipes {
namespace {

// readLines drops a line once it passes 256 KiB (256 * 1024 = 262144 bytes).
constexpr std::size_t kMaxLine = std::size_t{256} * 1024;
// With 400 decodable lines trimRunLog leaves the file alone; at 401 it cuts back to 200. A rewrite
// therefore happens once every 201 appends rather than on each one.
constexpr std::size_t kTrimAbove = 400;
// Must stay below kTrimAbove: trimRunLog computes lines.size() - kKeep only when the size exceeds
// 400, so the start index cannot wrap.
constexpr std::size_t kKeep = 200;
constexpr std::size_t kMaxKeptRecipe = 65536;

// Trims spaces first and measures the trimmed text. Text longer than max is cut to max by
// base::CutUTF8 and gets "..." appended, so the result can reach max + 3 bytes.
std::string cutWithDots(std::string_view text, std::size_t max) {
  text = base::TrimSpace(text);
  if (text.size() <= max) return std::string(text);
  return std::string(base::CutUTF8(text, max)) + "...";
}

// Result of readLines; complete is what decides whether trimRunLog may rewrite the file.
struct LogLines {
  std::vector<std::string> lines;  // the lines that decode as entries, in file order
  bool complete = true;            // read to the end without an error
};

// Accepts only a JSON object whose known keys, when present and not null, have the expected type:
// a string, an integer, an array of strings, or a boolean for success. One wrong type rejects the
// whole line rather than half-filling an entry. Unknown keys are ignored and absent ones keep
// their defaults. A line without a non-empty time is also rejected, so {"success":true} yields
// nothing.
std::optional<runLogEntry> decodeEntry(std::string_view line) {
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) return std::nullopt;
  runLogEntry e;
  // Each helper returns true for a missing or null key, which leaves the field at its default. It
  // returns false only for a value of the wrong type, and that ends the && chain below.
  auto str = [&](const char* key, std::string& out) {
    const nlohmann::json* m = base::FindMember(*v, key);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  };
  auto num = [&](const char* key, std::int64_t& out) {
    const nlohmann::json* m = base::FindMember(*v, key);
    if (m == nullptr || m->is_null()) return true;
    // A fractional number such as 12.5 fails this test and so rejects the line.
    if (!m->is_number_integer()) return false;
    out = m->get<std::int64_t>();
    return true;
  };
  auto list = [&](const char* key, std::vector<std::string>& out) {
    const nlohmann::json* m = base::FindMember(*v, key);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_array()) return false;
    for (const nlohmann::json& item : *m) {
      // One non-string item rejects the line; items pushed before it are discarded with e.
      if (!item.is_string()) return false;
      out.push_back(item.get<std::string>());
    }
    return true;
  };
  const nlohmann::json* success = base::FindMember(*v, "success");
  if (success != nullptr && !success->is_null()) {
    if (!success->is_boolean()) return std::nullopt;
    e.success = success->get<bool>();
  }
  const bool ok = str("time", e.time) && str("source", e.source) &&
                  str("workflow_id", e.workflow_id) && str("description", e.description) &&
                  num("steps", e.steps) && num("skipped", e.skipped) &&
                  num("duration_ms", e.duration_ms) && list("saved", e.saved) &&
                  str("failed_step", e.failed_step) && str("error", e.error) &&
                  str("recipe", e.recipe) && list("missed", e.missed);
  if (!ok || e.time.empty()) return std::nullopt;
  return e;
}

// Reads the log line by line with bounded memory: a line above kMaxLine is dropped whole and the
// reading goes on with the next one.
LogLines readLines(const std::string& path) {
  LogLines out;
  // The size limit applies per line while reading, so the file itself is opened without one.
  auto file = sysutil::OpenRegular(path, sysutil::kNoLimit, /*no_follow=*/true);
  if (!file) {
    // A log that does not exist yet counts as fully read with no lines. Any other opening failure
    // marks the read incomplete, which stops trimRunLog from rewriting.
    out.complete = file.error().fault == sysutil::ReadFault::kMissing;
    return out;
  }
  std::string line;
  // Set once the current line passes kMaxLine; the rest of that line is skipped up to its newline.
  bool too_long = false;
  auto endLine = [&] {
    // Only lines that decode are kept, so blank or broken lines disappear from the file at the
    // next trim.
    if (!too_long && decodeEntry(line)) out.lines.push_back(line);
    line.clear();
    too_long = false;
  };
  // A line may span many 64 KiB reads, which is why line is kept across iterations.
  char buf[64 * 1024];
  for (;;) {
    auto n = sysutil::ReadSome(file->fd, buf, sizeof buf);
    // A read error keeps the lines gathered so far but marks the result incomplete.
    if (!n) {
      out.complete = false;
      return out;
    }
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      // When the chunk has no newline, nl is npos and substr takes the rest: the start of a line
      // that the next read continues.
      const std::string_view piece = chunk.substr(0, nl);
      if (!too_long) {
        // Example: with 200 KiB already held, a 100 KiB piece exceeds 256 KiB. The held text is
        // freed at once and nothing more of this line is stored.
        if (line.size() + piece.size() > kMaxLine) {
          too_long = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      endLine();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line with no trailing newline is still kept if it decodes.
  if (!line.empty() || too_long) endLine();
  return out;
}

// The run log's lock: a file beside the log, so other copies of the program wait too.
std::expected<sysutil::FileLock, std::string> lockLog(const std::string& path) {
  // Callers hold the returned lock for the span of their work; readRunLog scopes it in a block.
  return sysutil::FileLock::Acquire(path + ".lock");
}

std::string nowText() { return base::RFC3339Local(std::chrono::system_clock::now()); }

}  // namespace

// The regex must match the whole trimmed answer, and the greedy .* makes the last " to " the
// split: "wrote 3 lines to a to b" gives "b".
std::string savedPathOf(std::string_view data) {
  static const RE2 re(R"(^(?:wrote|appended) .* to (.+)$)");
  std::string path;
  if (!RE2::FullMatch(base::TrimSpace(data), re, &path)) return "";
  // lexically_normal folds "." and ".." without touching the disk, so "out/./a/../b.txt" becomes
  // "out/b.txt". Trailing separators of either kind are then stripped, but a lone "/" is kept.
  std::string clean = sysutil::FromPath(sysutil::ToPath(path).lexically_normal());
  while (clean.size() > 1 && (clean.back() == '/' || clean.back() == '\\')) clean.pop_back();
  return clean.empty() ? "." : clean;
}

// time, source and workflow_id are written even when empty, and success, steps and duration_ms
// always. skipped appears only when non-zero, and the other strings and lists only when non-empty.
// decodeEntry reads each left-out key as its default, so an entry reads back unchanged.
std::string WriteRunLogEntry(const runLogEntry& e) {
  base::JSONWriter w;
  auto str = [&](const char* key, const std::string& value, bool always) {
    if (!always && value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  auto list = [&](const char* key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  };
  w.BeginObject();
  str("time", e.time, true);
  str("source", e.source, true);
  str("workflow_id", e.workflow_id, true);
  str("description", e.description, false);
  w.Key("success");
  w.Bool(e.success);
  w.Key("steps");
  w.Int(e.steps);
  if (e.skipped != 0) {
    w.Key("skipped");
    w.Int(e.skipped);
  }
  w.Key("duration_ms");
  w.Int(e.duration_ms);
  list("saved", e.saved);
  str("failed_step", e.failed_step, false);
  str("error", e.error, false);
  str("recipe", e.recipe, false);
  list("missed", e.missed);
  w.EndObject();
  return w.Take();
}

// An empty settings directory yields "", which appendRunLogEntry and readRunLog treat as no log at
// all.
std::string runLogPath() {
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty()) return "";
  return sysutil::FromPath(sysutil::ToPath(dir) / "run_history.jsonl");
}

// Each failure returns quietly: no path, a folder that cannot be made with mode 0700, a lock not
// obtained, or a failed append. The trim runs only after a successful append and while the lock is
// still held, as trimRunLog requires.
void appendRunLogEntry(const std::string& path, runLogEntry e) {
  if (path.empty()) return;
  if (e.time.empty()) e.time = nowText();
  const std::string dir = sysutil::FromPath(sysutil::ToPath(path).parent_path());
  if (!sysutil::MakeDirsWithMode(dir, 0700)) return;
  auto lock = lockLog(path);
  if (!lock) return;
  if (!sysutil::AppendFile(path, WriteRunLogEntry(e) + "\n", 0600)) return;
  trimRunLog(path);
}

// A task with a skip reason counts as skipped whatever its success; a successful one adds to steps
// and may add a saved path; only the first failing task sets failed_step and error. Tasks [ok,
// skipped, failed a, failed b] give steps 1, skipped 1, failed_step "a". The result's workflow_id
// wins, and the recipe's id fills in only when the result has none.
void recordRun(std::string_view source, std::string_view recipe, const runtime::RunResult& r) {
  runLogEntry e{.source = std::string(source),
                .workflow_id = r.workflow_id,
                .success = r.success,
                .duration_ms = r.duration_ms};
  // A recipe that does not parse is still logged, just without a description.
  if (auto wf = schema::ParseWorkflow(recipe)) {
    e.description = wf->description;
    if (e.workflow_id.empty()) e.workflow_id = wf->workflow_id;
  }
  bool failed_seen = false;
  for (const runtime::TaskResult& t : r.tasks) {
    if (!t.skip_reason.empty()) {
      ++e.skipped;
    } else if (t.success) {
      ++e.steps;
      if (std::string p = savedPathOf(t.data); !p.empty()) e.saved.push_back(std::move(p));
    } else if (!failed_seen) {
      failed_seen = true;
      e.failed_step = t.task_id;
      e.error = cutWithDots(t.error, 400);
    }
  }
  // A run that failed with no failing task takes the run's own error, cut to 400 bytes.
  if (!r.success && !failed_seen) e.error = cutWithDots(r.error, 400);
  // Only recipes from the "ai" source are kept; one larger than kMaxKeptRecipe is left out
  // entirely, not cut.
  if (source == "ai" && recipe.size() <= kMaxKeptRecipe) e.recipe = std::string(recipe);
  appendRunLogEntry(runLogPath(), std::move(e));
}

void recordMissed(std::string_view workflow_id, std::string_view description,
                  const std::vector<std::string>& minutes, std::size_t count) {
  // No entry is written for an empty minutes list; the text reports count and names
  // minutes.front() as the first.
  if (minutes.empty()) return;
  runLogEntry e{.source = "schedule",
                .workflow_id = std::string(workflow_id),
                .description = std::string(description),
                .success = false,
                .missed = minutes};
  e.error = base::Sprintf(
      "not run: the program was not open at its scheduled time (%d time(s), first %s). Missed runs are not caught up; run it by hand if it is still needed",
      count, minutes.front());
  appendRunLogEntry(runLogPath(), std::move(e));
}

// Takes no lock itself; readRunLog takes it around this call.
std::vector<runLogEntry> loadRunLog(const std::string& path) {
  std::vector<runLogEntry> out;
  for (const std::string& line : readLines(path).lines) {
    if (auto e = decodeEntry(line)) out.push_back(std::move(*e));
  }
  return out;
}

void trimRunLog(const std::string& path) {
  LogLines log = readLines(path);
  if (!log.complete || log.lines.size() <= kTrimAbove) return;
  std::string text;
  for (std::size_t i = log.lines.size() - kKeep; i < log.lines.size(); ++i) {
    text += log.lines[i];
    text += '\n';
  }
  (void)sysutil::ReplaceFileAtomic(path, text, 0600);
}

// Loads the whole log under the lock, releases it, then walks back from the end. With 5 entries
// and n = 3 it returns zero-based entries 4, 3 and 2. n = 0, or a lock that cannot be taken, gives
// an empty list.
std::vector<runLogEntry> readRunLog(std::size_t n) {
  const std::string path = runLogPath();
  if (path.empty()) return {};
  std::vector<runLogEntry> all;
  {
    auto lock = lockLog(path);
    if (!lock) return {};
    all = loadRunLog(path);
  }
  std::vector<runLogEntry> out;
  for (std::size_t i = all.size(); i > 0 && out.size() < n; --i)
    out.push_back(std::move(all[i - 1]));
  return out;
}

// A failing step or a false success both give the FAILED text, where the step's error wins over
// run_error and is cut to 500 bytes. For OK, last holds the trimmed output of the latest
// successful step that saved nothing, and a later saving step clears it. duration_ms 1500 shows as
// "1.5 s".
std::string quietSummary(std::string_view name, bool success,
                         const std::vector<runtime::TaskResult>& steps, std::string_view run_error,
                         const std::vector<std::string>& repairs, std::int64_t duration_ms) {
  const std::string shown = name.empty() ? "korvo" : std::string(name);
  std::int64_t ran = 0, skipped = 0;
  std::vector<std::string> saved;
  std::string last;
  const runtime::TaskResult* failed = nullptr;
  for (const runtime::TaskResult& t : steps) {
    if (!t.skip_reason.empty()) {
      ++skipped;
    } else if (t.success) {
      ++ran;
      if (std::string p = savedPathOf(t.data); !p.empty()) {
        saved.push_back(std::move(p));
        last.clear();
      } else {
        last = std::string(base::TrimSpace(t.data));
      }
    } else if (failed == nullptr) {
      failed = &t;
    }
  }
  if (failed != nullptr || !success) {
    // Names the step only when a task failed; a run failing with no failing task names none.
    const std::string at = failed != nullptr ? " at step \"" + failed->task_id + "\"" : "";
    const std::string why = cutWithDots(failed != nullptr ? failed->error : run_error, 500);
    return base::Sprintf("FAILED: %s stopped%s after %d step(s). %s", shown, at, ran, why);
  }
  std::string out = base::Sprintf("OK: %s ran %d step(s) in %s s.", shown, ran,
                                  base::FormatFixed(static_cast<double>(duration_ms) / 1000.0, 1));
  if (skipped > 0) out += base::Sprintf(" %d skipped (condition not met).", skipped);
  if (!repairs.empty()) out += "\nFixed before running: " + base::Join(repairs, "; ");
  for (const std::string& p : saved) out += "\nSaved: " + p;
  if (!last.empty()) out += "\nLast answer: " + cutWithDots(last, 600);
  out += "\n(Ask again with details=true for every step's full output.)";
  return out;
}

}  // namespace korvo::recipes
