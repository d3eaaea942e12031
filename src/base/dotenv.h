// The syntax of .env files.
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

}  // namespace korvo::base
