// The runner: reads, heals and validates a recipe, then walks its steps through the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "handlers/handler.h"
#include "schema/workflow.h"

namespace korvo::secrets {
class Store;
}

namespace korvo::runtime {

// A step's answer, held once for the run's result and for the placeholders that name it (an
// answer may be a whole file's rows). Immutable; reads as a const std::string.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): an answer is its text
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT

  const std::string& str() const { return text_ ? *text_ : emptyText(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  // The shared copy itself, for the placeholders.
  std::shared_ptr<const std::string> shared() const {
    return text_ ? text_ : std::make_shared<const std::string>();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  static const std::string& emptyText() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> text_;
};

struct TaskResult {
  std::string task_id;
  bool success = false;
  SharedText data;
  std::string error;
  std::int64_t duration_ms = 0;
  std::string skip_reason;
  std::string warning;
  std::vector<std::string> unresolved;
  std::string allow_folder;
  bool handled = false;
};

struct RunResult {
  std::string workflow_id;
  bool success = false;
  std::vector<TaskResult> tasks;
  std::string error;
  std::vector<std::string> repaired;
  std::int64_t duration_ms = 0;
  std::chrono::nanoseconds duration{0};  // full precision; not written
};

// The result as JSON: compact when indent is 0, else indented by that many blanks a level.
std::string WriteRunResult(const RunResult& r, int indent = 0);
// The same text handed to sink in pieces, so a run with large answers is never held twice.
void WriteRunResult(const RunResult& r, int indent,
                    const std::function<void(std::string_view)>& sink);
void WriteTaskResult(base::JSONWriter& w, const TaskResult& t);

// What a run reports while it goes: each step result right after it is recorded, and each
// finished item of a long step (a loop's file). Either may be empty; a plain function of a step
// result converts to it.
struct ProgressFunc {
  ProgressFunc() = default;
  ProgressFunc(std::nullptr_t) {}
  template <class F>
  requires std::is_invocable_v<F&, const TaskResult&> ProgressFunc(F f) : step(std::move(f)) {}

  std::function<void(const TaskResult&)> step;
  std::function<void(const handlers::ItemProgress&)> item;
};

// A run stops after this many step visits: routing that never reaches an end would otherwise
// grow the result list without bound.
inline constexpr std::size_t kMaxStepVisits = 10000;

// Thread-safe: many runs may go on at once; they share the registry and the secrets store.
class Runner {
 public:
  // The store is not owned and may be null (steps then get no credentials).
  Runner(std::shared_ptr<const handlers::Registry> registry, secrets::Store* store)
      : registry_(std::move(registry)), store_(store) {}

  // Reads the bytes (with the two repairs of broken JSON) and runs the recipe. The error is
  // "korvo/runner: parse workflow: ..." when the bytes cannot be read even after repair; every
  // other problem is reported inside the result.
  // inputs are set as variables before the first step (see handlers::RunInputs); progress is
  // passed to RunWithProgress.
  [[nodiscard]] std::expected<RunResult, std::string> RunJSON(
      const Context& ctx, std::string_view data, const handlers::RunInputs& inputs = {},
      const ProgressFunc& progress = {}) const;

  // Heals, validates and runs a recipe; progress (may be empty) sees each step result as soon as
  // it is recorded, and each item a long step finishes.
  RunResult RunWithProgress(const Context& outer, const ProgressFunc& progress, schema::Workflow wf,
                            const handlers::RunInputs& inputs = {}) const;

  const handlers::Registry& registry() const { return *registry_; }

 private:
  std::shared_ptr<const handlers::Registry> registry_;
  secrets::Store* store_;
};

// Runs recipe JSON through this runner with the context it is given (so the nesting depth travels
// along): (false, "", error) when the recipe cannot be read, else (success, result JSON, "").
// The executor holds a reference to runner: the runner must outlive the executor and every copy
// of it (a registry that keeps the executor must be destroyed before, or with, the runner).
handlers::RecipeExecutor MakeRecipeExecutor(const Runner& runner);

class pipelineContext;

// Whether a step is skipped, and why; the reason is empty when it runs.
struct SkipDecision {
  bool skip = false;
  std::string reason;
};
SkipDecision shouldSkip(pipelineContext& pc, const schema::Task& task);

// Records a step's outcome in the run's variables and previous output.
void applyOutput(pipelineContext& pc, bool success, const std::string& data,
                 const std::string& error, const schema::Task& task);

}  // namespace korvo::runtime
