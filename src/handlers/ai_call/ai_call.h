// The AI step: asks a language model one question and keeps its answer as the step's output.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/handler.h"

namespace korvo::ai {
class AIEngine;
}

namespace korvo::handlers {

class AICallHandler final : public Handler {
 public:
  // engine answers steps whose target names no server of its own; it is shared and never
  // changed by a step (a step that needs another temperature gets an engine of its own).
  explicit AICallHandler(std::shared_ptr<ai::AIEngine> engine) : Engine(std::move(engine)) {}

  // Never fails with an error value: every failure is an Output with Success false.
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;

 private:
  const std::shared_ptr<ai::AIEngine> Engine;
};

// Every JSON value of at least 120 bytes in the prompt replaced by its flattened lines, so a
// large API answer fits a small model. Linear in the prompt's size: each candidate value is
// decoded at most once.
std::string compactData(std::string_view prompt);

// The value as "key: value" lines (ids, addresses and other noise left out), each line once.
void flattenData(std::string_view prefix, const nlohmann::json& value,
                 std::vector<std::string>& lines, std::set<std::string>& seen);

}  // namespace korvo::handlers
