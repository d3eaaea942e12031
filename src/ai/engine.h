// The interface every AI client offers the step handlers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"

namespace korvo::ai {

class AIEngine {
 public:
  virtual ~AIEngine() = default;
  // The model's answer to one prompt, or a sentence that says why there is none.
  virtual std::expected<std::string, std::string> Predict(const Context& ctx,
                                                          std::string_view prompt) = 0;
};

// Stands in until a chat-completions client is configured: every question gets the same answer.
class UnconfiguredEngine final : public AIEngine {
 public:
  std::expected<std::string, std::string> Predict(const Context&, std::string_view) override {
    return std::unexpected("ai: no AI is configured in this build yet");
  }
};

}  // namespace korvo::ai
