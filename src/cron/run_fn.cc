/*
 * Builds the run functions handed to the schedule runner and the folder watcher. Each wraps
 * runner.RunJSON, records a finished run in the run log under its source and turns an unsuccessful
 * run into an error text. DropFolderCheck adapts the path policy's check into a PathCheck.
 */
#include "cron/run_fn.h"

#include "base/format.h"
#include "base/text.h"
#include "pathguard/pathguard.h"
#include "recipes/runlog.h"
#include "runtime/runner.h"

namespace korvo::cron {

PathCheck DropFolderCheck() {
  return [](const std::string& folder) -> Status {
    // Asks whether a recipe may change the folder; only the policy error's message is kept.
    auto r = pathguard::CheckPath(folder, pathguard::PathUse::kChange);
    if (!r) return std::unexpected(r.error().message);
    return {};
  };
}

RunFn ScheduleRunFn(const runtime::Runner& runner) {
  // The lambda holds runner by reference, so runner must outlive every copy of the returned
  // function.
  return
      [&runner](const Context& ctx, std::string_view recipe, const ReadyValues& values) -> Status {
        auto r = runner.RunJSON(ctx, recipe, values);
        if (!r) return std::unexpected(r.error());
        recipes::recordRun("schedule", recipe, *r);
        if (r->success) return {};
        return std::unexpected(base::Sprintf("workflow %q failed", r->workflow_id));
      };
}

RunFn FolderRunFn(const runtime::Runner& runner) {
  return
      [&runner](const Context& ctx, std::string_view recipe, const ReadyValues& values) -> Status {
        auto r = runner.RunJSON(ctx, recipe, values);
        if (!r) return std::unexpected(r.error());
        recipes::recordRun("folder", recipe, *r);
        if (r->success) {
          // A successful run whose last task has a non-blank skip reason becomes kFileSkipped,
          // which the watcher turns into a move to Skipped.
          if (!r->tasks.empty() && !base::TrimSpace(r->tasks.back().skip_reason).empty()) {
            return std::unexpected(std::string(kFileSkipped));
          }
          return {};
        }
        // The run's own error is the fallback; the first failed task with a non-empty error
        // replaces it.
        std::string why = r->error;
        for (const runtime::TaskResult& t : r->tasks) {
          if (!t.success && !t.error.empty()) {
            why = t.error;
            break;
          }
        }
        return std::unexpected(base::Sprintf("workflow %q failed: %s", r->workflow_id, why));
      };
}

}  // namespace korvo::cron
