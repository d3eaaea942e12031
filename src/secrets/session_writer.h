// Where captured sign-ins are kept: the interface a human checkpoint writes through.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/status.h"

namespace korvo::secrets {

// Implemented by the secrets store; steps that capture a sign-in get one at registry build.
class SessionWriter {
 public:
  virtual ~SessionWriter() = default;
  virtual std::expected<std::string, std::string> Get(std::string_view name) = 0;
  [[nodiscard]] virtual Status Set(std::string_view name, std::string_view value) = 0;
};

}  // namespace korvo::secrets
