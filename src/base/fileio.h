// Reading whole files with errors as sentences.
#pragma once

#include <expected>
#include <string>

namespace korvo::base {

// Reads a whole regular file. The error reads like "open PATH: No such file or directory" or
// "read PATH: is a directory".
[[nodiscard]] std::expected<std::string, std::string> ReadFile(const std::string& path);

}  // namespace korvo::base
