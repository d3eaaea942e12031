// The run log (run_history.jsonl in the app settings folder): one JSON line per finished run,
// kept between 200 and 400 entries; and the short summary of a run for an AI client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::runtime {
struct RunResult;
struct TaskResult;
}  // namespace korvo::runtime

namespace korvo::recipes {

struct runLogEntry {
  std::string time;    // RFC 3339, local time with its offset
  std::string source;  // "app", "ai", "schedule", "folder"
  std::string workflow_id;
  std::string description;
  bool success = false;
  std::int64_t steps = 0;
  std::int64_t skipped = 0;
  std::int64_t duration_ms = 0;
  std::vector<std::string> saved;
  std::string failed_step;
  std::string error;
  std::string recipe;
  // Schedule minutes that passed while the program was closed (RFC 3339), for an entry that
  // records runs that did not happen.
  std::vector<std::string> missed;
};

// The entry as one line of compact JSON (no line end), keys in declared order, empty members
// left out.
std::string WriteRunLogEntry(const runLogEntry& e);

// run_history.jsonl in the app settings folder; "" when there is no usable folder.
std::string runLogPath();

// Appends the run to the log and trims it. Never fails: a log that cannot be written is skipped.
// Thread- and process-safe: the append and the trim hold the log's lock file.
void recordRun(std::string_view source, std::string_view recipe, const runtime::RunResult& r);

// Appends an entry saying that a scheduled recipe did not run at count scheduled minutes because
// the program was not open; minutes lists the first of them (RFC 3339). Never fails; same lock as
// recordRun.
void recordMissed(std::string_view workflow_id, std::string_view description,
                  const std::vector<std::string>& minutes, std::size_t count);

// Appends a ready entry (time filled in when empty). Never fails; same lock as recordRun.
void appendRunLogEntry(const std::string& path, runLogEntry e);

// The newest n entries, newest first; the same lock as recordRun.
std::vector<runLogEntry> readRunLog(std::size_t n);

// Every line of the file that decodes as an entry with a time, in file order. A line longer than
// 256 KiB is skipped, and reading goes on after it. A missing file gives an empty list.
std::vector<runLogEntry> loadRunLog(const std::string& path);

// When the log holds more than 400 lines that read as entries, keeps its newest 200, replacing
// the file as a whole (never a cut file). Nothing is rewritten when the file could not be read to
// its end. The caller holds the lock.
void trimRunLog(const std::string& path);

// A short text for an AI client: "OK: NAME ran N step(s) in S s." with what was skipped, fixed,
// saved and the last answer, or "FAILED: NAME stopped ...".
std::string quietSummary(std::string_view name, bool success,
                         const std::vector<runtime::TaskResult>& steps, std::string_view run_error,
                         const std::vector<std::string>& repairs, std::int64_t duration_ms);

// The cleaned path of a step answer "wrote ... to PATH" or "appended ... to PATH", else "".
std::string savedPathOf(std::string_view data);

}  // namespace korvo::recipes
