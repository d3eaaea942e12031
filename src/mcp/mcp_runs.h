// The MCP server's runs: a run that reaches a step needing the person answers at once with
// "paused" and carries on in the background; a table keeps every run of the process by id.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/runner.h"

namespace korvo::mcp {

// One run. The members below `started` are written under the table's lock; read them through
// RunTable::Snapshot.
struct mcpRun {
  std::string id;    // "run" and a number counted from 1
  std::string name;  // the recipe's name, or "this recipe"
  std::chrono::steady_clock::time_point started;

  bool done = false;
  std::optional<runtime::RunResult> result;  // set once done without an error
  std::string error;                         // set once done when the recipe could not be read
  std::string waitFor;                       // what the person must do, once paused
  std::string step;                          // the step that waits, once paused
};

// Called on the run's task once it has finished, before it counts as done.
using CompletionFunc = std::function<void(const mcpRun& finished)>;

// The runs of one server. Thread-safe: one lock guards the counter, the table and every run's
// changing members; it is never held while a recipe runs.
class RunTable {
 public:
  struct Started {
    std::shared_ptr<const mcpRun> run;
    bool paused = false;
  };

  // Starts the recipe on a task of its own under a limit of one hour (whatever the caller does)
  // with the run's id in its context, and waits until it finishes or one of its steps says it is
  // waiting for the person. Events of other runs are ignored. The runner is kept alive by the run.
  Started runOrPause(std::shared_ptr<const runtime::Runner> runner, std::string name,
                     std::string recipe_json, CompletionFunc completion = {});

  // The reply text for a run id and whether it is an error. Never waits.
  std::pair<std::string, bool> recipeStatus(std::string_view run_id);

  // A copy of the run's members as they are now; nullopt for an unknown id.
  std::optional<mcpRun> Snapshot(std::string_view run_id);

  // Waits until the run is done or the time has passed; true when done. For callers that must
  // see a run finish (tests, a shutdown).
  bool WaitDone(std::string_view run_id, std::chrono::milliseconds limit);

  // The longest a run may take.
  static constexpr std::chrono::hours kRunLimit{1};

  RunTable();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The table of this process, shared by every transport.
RunTable& Runs();

// The PAUSED reply for a run.
std::string pausedReply(const mcpRun& run);

// The short summary of a finished run for an AI client.
std::string runSummary(const mcpRun& run);

}  // namespace korvo::mcp
