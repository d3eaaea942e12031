// The transform step: reshapes one text (usually the previous step's answer) without any AI,
// files or network: JSON members, HTML to text, case, templates, lists, replacements, slices,
// CSV and fixed-pattern scoring.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "handlers/handler.h"

namespace korvo::handlers {

class TransformHandler final : public Handler {
 public:
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;
};

// Marks an answer against the payload's "checks" (name and pattern each): "2,none" when both
// pass, "1,b" when check b fails, "0,no answer" for an empty answer or one that still holds a
// placeholder. Every pattern is compiled before any is applied; a bad one fails the step.
// Meta holds "score" and "out_of".
Output scoreAnswers(std::string_view text, const nlohmann::json& checks);

}  // namespace korvo::handlers
