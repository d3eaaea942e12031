// The contract between the runner and every step handler, and the handler registry.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "schema/task.h"

namespace korvo::handlers {

// What a handler gives back. Meta is a JSON object (or null when empty); the runner reads its
// "warning" and "allow_folder" members.
struct Output {
  bool Success = false;
  std::string Data;
  std::string Error;
  nlohmann::json Meta;
};

// One finished item of a long step, for a progress display: "file 12 of 300".
struct ItemProgress {
  std::string task_id;  // the step doing the work
  int number = 0;       // counted from 1
  int total = 0;
  std::string name;  // the item's name, as it is (not necessarily UTF-8)
  bool ok = false;
  std::string error;  // why it failed, when it did
};

// How a handler reads the run's variables and credentials. One per run; thread-safe.
class PipelineContext {
 public:
  virtual ~PipelineContext() = default;
  // The stored variable, with the "_step"/"_task" fallbacks; nullopt when not found.
  virtual std::optional<std::string> Get(std::string_view name) = 0;
  virtual std::string PrevOutput() = 0;
  // The text with its placeholders filled, then passed through the user-folder rewrite.
  virtual std::string Resolve(std::string_view text) = 0;
  // As Resolve, and {{session:NAME}} filled from captured sign-ins.
  virtual std::string ResolveHeader(std::string_view text) = 0;
  // The credential's value; "" and no error for an empty name or "none".
  virtual std::expected<std::string, std::string> Secret(std::string_view name) = 0;
  // Passes one finished item of a long step (a loop's file) to whoever watches the run; the
  // default watches nothing.
  virtual void ReportItem(const ItemProgress& /*item*/) {}
};

// A context that fills nothing: Resolve gives the text unchanged, secrets are empty.
class NoopContext final : public PipelineContext {
 public:
  std::optional<std::string> Get(std::string_view) override { return std::nullopt; }
  std::string PrevOutput() override { return ""; }
  std::string Resolve(std::string_view text) override { return std::string(text); }
  std::string ResolveHeader(std::string_view text) override { return std::string(text); }
  std::expected<std::string, std::string> Secret(std::string_view) override { return ""; }
};

// Values a nested run starts with, set as ready variables before its first step: a loop's
// item_path and item_name. They are never scanned for placeholders, so a file named
// "{{env.X}}.pdf" stays that name.
using RunInputs = std::vector<std::pair<std::string, std::string>>;

// Runs recipe JSON through the runner that built it; the context carries the nesting depth.
struct RecipeRun {
  bool success = false;
  std::string result_json;  // the run result, compact
  std::string error;        // set only when the recipe could not be read
};
using RecipeExecutor =
    std::function<RecipeRun(const Context&, std::string_view recipe_json, const RunInputs& inputs)>;

// Runs steps of one action type. Handlers keep no state from one step to the next and never
// throw on purpose; a fault that escapes is caught by Registry::Dispatch.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) = 0;
};

// Nested recipes may go this deep: a run at a depth above kNestingLimit - 1 starts no other.
inline constexpr int kNestingLimit = 8;

// The table from action type (exact text) to handler. Thread-safe: reads take mu_ shared;
// Register takes it exclusively and is meant for building the registry before runs start.
class Registry {
 public:
  // Stores or replaces the handler. An empty action type is a programming error: the program
  // logs it and aborts.
  void Register(std::string_view action_type, std::shared_ptr<Handler> handler);

  std::shared_ptr<Handler> Lookup(std::string_view action_type) const;

  // Runs the task's handler on a copy of the task. An unknown action type and a fault inside
  // the handler both give a failed Output with a sentence for the person.
  Output Dispatch(const Context& ctx, PipelineContext& pc, const schema::Task& task) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers_;  // guarded by mu_
};

}  // namespace korvo::handlers
