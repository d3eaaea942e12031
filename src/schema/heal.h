// Healing of AI-written recipes: the driver that runs every repair pass in order.
#pragma once

namespace korvo::schema {
// Workflow::Heal is declared in schema/workflow.h; its passes live beside this header.
}  // namespace korvo::schema
