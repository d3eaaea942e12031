// The folders the person opened to recipes (extra allowed roots), kept in allowed_folders.json.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvo::pathguard {

// The list, in the order the folders were allowed. A missing or unreadable file gives an empty
// list; a damaged file gives the entries read before the damage. Thread-safe: takes the file's
// process-wide lock.
std::vector<std::string> LoadAllowedFolders();

// Adds the folder (a file's path adds its folder; quotes around the text are dropped) and gives
// the stored path. Errors: "which folder?", "there is no folder %q on this PC", "%s is a protected
// place (%s) and cannot be opened to recipes", a file that exists but could not be read whole
// (left as it is), or the file system's error when writing. A folder already listed is not added
// again. Thread-safe: holds the lock from reading to writing, so no addition is lost.
[[nodiscard]] std::expected<std::string, std::string> AllowFolder(std::string_view text);

// Drops every entry that is the same path as the text and writes the rest back (also when nothing
// matched). Errors as for AllowFolder's reading and writing.
[[nodiscard]] Status RemoveFolder(std::string_view text);

}  // namespace korvo::pathguard
