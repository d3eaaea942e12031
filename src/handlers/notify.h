// The notify step: a message in the program's log, or posted to a webhook.
#pragma once

#include "handlers/handler.h"

namespace korvo::handlers {

class NotifyHandler final : public Handler {
 public:
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;
};

}  // namespace korvo::handlers
