// The invoke_recipe step: runs another recipe file as one step.
#pragma once

#include "handlers/handler.h"

namespace korvo::handlers {

class InvokeRecipeHandler final : public Handler {
 public:
  explicit InvokeRecipeHandler(RecipeExecutor exec) : Exec(std::move(exec)) {}

  // Runs only a saved recipe, or a file that already existed when the outermost run began: a
  // recipe that arrived during the run (downloaded, or written by a step) is refused unseen.
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;

  const RecipeExecutor Exec;
};

}  // namespace korvo::handlers
