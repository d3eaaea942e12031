// Reading .env files into the environment at start-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::base {

// The NAME=VALUE pairs of a .env text, in file order. Blank lines and lines starting with # are
// skipped, as are lines without "=" or with a name that holds white space; "export " before a
// name is allowed. A value may be in single quotes (taken as written) or double quotes (\n \r \t
// \" \\ understood); quoted values may span lines, and text after the closing quote is ignored.
// An unquoted value ends at a # that follows white space and is trimmed.
std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text);

// Sets each variable of the file that is not already present in the environment (an empty
// value counts as present). A missing or unreadable file is skipped without a message. Not
// thread-safe: call it before other threads read the environment.
void LoadDotEnv(const std::string& path);

}  // namespace korvo::base
