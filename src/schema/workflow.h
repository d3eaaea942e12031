// The recipe document (Workflow): reading, tolerant reading, writing, validation and lookups.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "schema/task.h"

namespace korvo::schema {

struct Workflow {
  std::string workflow_id;
  std::string description;
  std::vector<std::string> required_auth;
  bool strict_templates = false;
  std::vector<Task> tasks;

  // Never read from or written to JSON: one note per repair made while reading, healing or
  // checking, and the paths the person named when asking for the recipe (at most 200).
  std::vector<std::string> Healed;
  std::vector<std::string> PathHints;
  // Never read or written either: set when the run is handed a file as the ready value {{item}}
  // (a drop-folder file, a loop's file), so healing treats {{item}} as filled.
  bool ItemsGiven = false;

  // Heals, adds the {{item}} warnings, then validates; notes go to Healed. Errors as Validate.
  [[nodiscard]] Status Prepare();

  // Repairs what healing recognises and gives one note per repair. Never fails.
  std::vector<std::string> Heal();

  // The first problem found, as "korvo/schema: ..." Fills in missing routing on the way.
  [[nodiscard]] Status Validate();

  // One note per top-level step outside a loop that uses {{item}}, {{item_name}} or
  // {{item_number}}; none for a drop-folder recipe.
  std::vector<std::string> warnItemPlaceholders() const;

  // The task with exactly this id; the pointer stays valid while tasks is unchanged.
  [[nodiscard]] std::expected<const Task*, std::string> TaskByID(std::string_view id) const;
  [[nodiscard]] std::expected<const Task*, std::string> FirstTask() const;
};

// Plain reading: one JSON value in UTF-8 without a byte-order mark. Keys match exactly, then
// without regard to letter case (the last such key in the text wins); unknown keys are ignored;
// a value of the wrong kind makes the whole recipe unreadable, with the reader's detail in the
// error (no area prefix).
[[nodiscard]] std::expected<Workflow, std::string> ParseWorkflow(std::string_view text);

// The same from an already decoded value. Of two keys that differ only in letter case, the
// ordered form keeps the later one; the plain form, which has lost the order, the first in byte
// order.
[[nodiscard]] std::expected<Workflow, std::string> WorkflowFromJSON(
    const nlohmann::ordered_json& value);
[[nodiscard]] std::expected<Workflow, std::string> WorkflowFromJSON(const nlohmann::json& value);

// Tolerant reading of recipe files: repairs Windows backslashes, moves misplaced step fields and
// records a note for each move in Healed. On error wf is left empty.
[[nodiscard]] Status UnmarshalWorkflow(std::string_view data, Workflow& wf);

// Writes a recipe with its members in declared order (compact when indent is 0).
std::string WriteWorkflow(const Workflow& wf, int indent = 0);
void WriteTask(base::JSONWriter& w, const Task& t);

// The helpers of UnmarshalWorkflow.
struct NormalizedWorkflow {
  std::string data;
  std::vector<std::string> notes;
};
[[nodiscard]] std::expected<NormalizedWorkflow, std::string> normalizeWorkflowTaskFields(
    std::string_view data);
void healTaskFieldMap(nlohmann::json& task, std::vector<std::string>& notes);

// Checks that a kind, lower-cased, is one of the eleven known ones.
[[nodiscard]] Status ValidateActionType(std::string_view action_type);

}  // namespace korvo::schema
