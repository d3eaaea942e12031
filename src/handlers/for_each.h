// The for_each step: runs a list of steps once for every matching file of a folder, each time as
// a small recipe of its own, and sums up how the files went.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_match.h"
#include "handlers/handler.h"

namespace korvo::pathguard {
struct PathError;
}

namespace korvo::handlers {

class ForEachHandler final : public Handler {
 public:
  explicit ForEachHandler(RecipeExecutor exec) : Exec(std::move(exec)) {}

  // Runs the files one after another on the calling thread and reports each finished file
  // through pc.ReportItem. Stops after the current file when ctx is cancelled.
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;

  const RecipeExecutor Exec;
};

// The most files one loop step takes.
inline constexpr std::size_t kMaxLoopFiles = 500;

// Why a nested run failed, from its result JSON: the first failed step's id and error (cut to
// 300 bytes), else the run's own error, else "the steps did not complete".
std::string firstFailure(std::string_view result_json);

// Whether the last step of a nested run was skipped.
bool finalStepSkipped(std::string_view result_json);

// A path refusal of a step other than the file step: the message begins with prefix instead.
Output pathRefusal(const pathguard::PathError& err, std::string_view prefix);

}  // namespace korvo::handlers
