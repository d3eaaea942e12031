// The repair log: every repaired or refused recipe, with its error categories, and its summary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::runtime {

// The category of a repair note or a refusal in the error atlas; "" for an empty text.
std::string ClassifyErrorAtlas(std::string_view text);

// The distinct categories of the notes, in first-seen order, then the refusal's when it is new.
std::vector<std::string> ClassifyErrorAtlasAll(const std::vector<std::string>& notes,
                                               std::string_view refusal);

// repairs.jsonl in the app settings folder; "" when there is no usable folder.
std::string repairLogPath();

// Appends one entry; nothing when there are neither notes nor a refusal. Never fails: a log that
// cannot be written is skipped. Thread-safe (one process-wide lock with SummarizeRepairLog).
void LogRepairs(std::string_view workflow_id, const std::vector<std::string>& notes,
                std::string_view refusal);

struct UnhealedCluster {
  std::string reason;
  std::string category;
  std::int64_t count = 0;
};

struct RepairLogSummary {
  std::int64_t total_entries = 0;
  std::int64_t total_fixed = 0;
  std::int64_t total_refused = 0;
  std::map<std::string, std::int64_t> by_category;
  std::vector<UnhealedCluster> top_unhealed_rules;
};

RepairLogSummary SummarizeRepairLog();

// The summary as compact JSON.
std::string WriteRepairLogSummary(const RepairLogSummary& s);

}  // namespace korvo::runtime
