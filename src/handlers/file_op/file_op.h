// The file step: reads, writes, lists, copies, moves, deletes and tests files for a recipe.
#pragma once

#include "handlers/handler.h"

namespace korvo::handlers {

// The "file_op" action type. Every path passes CheckPath before it is touched, and the checked,
// link-resolved path is the one used. Failures are Outputs with Success false and a sentence
// that begins with "file_op/<operation>: " (path refusals begin with "file_op: "). Stateless:
// any number of steps may call it at once; two steps writing one file are not coordinated.
class FileOpHandler final : public Handler {
 public:
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;
};

}  // namespace korvo::handlers
