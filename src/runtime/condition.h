// Evaluation of a step's run_if condition: at most one comparison of two filled-in operands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvo::runtime {

class pipelineContext;

// True or false, or an error for an unsupported boolean operator or a text without an operator.
// The operator is found in the condition as written, outside its placeholders; each side is then
// filled on its own (names left unfilled are noted in pc's unresolved list). An ordering
// comparison between an empty side and a number is false.
[[nodiscard]] std::expected<bool, std::string> EvaluateCondition(std::string_view condition,
                                                                 pipelineContext& pc);

// The text trimmed, without one pair of surrounding double or single quotes.
std::string unquoteConditionLiteral(std::string_view text);

}  // namespace korvo::runtime
