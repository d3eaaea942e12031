// What the schedule runner and the folder watcher call to run a recipe, and the two standard
// run functions over a Runner that the server hands them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace korvo::runtime {
class Runner;
}

namespace korvo::cron {

// Ready values set as variables before the first step and never scanned for placeholders (the
// same type as handlers::RunInputs): the dropped file's "item" and "item_name".
using ReadyValues = std::vector<std::pair<std::string, std::string>>;

// Runs a recipe to its end; an error when it could not be started or did not succeed. Called on
// a thread of its own; must be thread-safe.
using RunFn =
    std::function<Status(const Context& ctx, std::string_view recipe, const ReadyValues& values)>;

// A folder check: an error when the drop folder may not be used.
using PathCheck = std::function<Status(const std::string& folder)>;

// The path policy's check for a drop folder: its files are moved, so the folder must be one a
// recipe may change. The error is the policy's sentence ("file_op: ...").
PathCheck DropFolderCheck();

// The text of the error a folder run gives when its last step was skipped by a condition.
inline constexpr std::string_view kFileSkipped = "file skipped: condition not met";

// Runs the recipe with runner and records it in the run log with the source "schedule": a
// runner error is passed back unchanged (not recorded); a failed run gives
// "workflow %q failed". runner must outlive the function.
RunFn ScheduleRunFn(const runtime::Runner& runner);

// The same for dropped files, source "folder": kFileSkipped when the last step was skipped,
// "workflow %q failed: %s" with the first step error (else the run's error) on failure.
RunFn FolderRunFn(const runtime::Runner& runner);

}  // namespace korvo::cron
