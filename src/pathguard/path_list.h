// The list files of both allow lists: a JSON array of paths, read tolerantly, written atomically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvo::pathguard {

// Shared by both allow lists. The caller holds the list's lock.
struct PathList {
  std::vector<std::string> entries;
  // Set when the file exists but could not be read or decoded whole: the reason. Such a file is
  // never written over.
  std::string fault;
};
PathList ReadPathListFile(const std::string& file);
// Writes the list as an indented JSON array, owner-only (0600), through a file beside it that is
// flushed to disk and renamed over it, so readers see the old list or the new one, never a part.
// Creates the folder with its parents (0700). On failure the file on disk is unchanged.
[[nodiscard]] Status WritePathListFile(const std::string& file,
                                       const std::vector<std::string>& entries);
// The message for a list file that cannot be rewritten because it could not be read whole.
std::string UnreadableListMessage(const std::string& file, const std::string& fault);

// Drops every entry that names the same path as text and writes the list back; an unreadable
// list is left as it is. The caller holds the list's lock.
[[nodiscard]] Status RemoveFromPathListFile(const std::string& file, std::string_view text);

}  // namespace korvo::pathguard
