// Errors as values: a fallible call returns Status or std::expected<T, std::string>.
#pragma once

#include <expected>
#include <string>

namespace korvo {

// Success, or a sentence for the person that begins with its area ("korvo/schema: ...").
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace korvo
