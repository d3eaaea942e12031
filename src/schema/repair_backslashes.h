// Repair of single backslashes in Windows paths that AI-written JSON leaves unescaped.
#pragma once

#include <string>
#include <string_view>

namespace korvo::schema {

// Doubles the backslashes that make a JSON text invalid: every single backslash in a string
// that begins with a drive (C:\), and in other strings every backslash that starts no valid
// escape. Gives "" when there was nothing to repair.
std::string RepairBackslashes(std::string_view text);

}  // namespace korvo::schema
