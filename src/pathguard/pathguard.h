// The one check every path of a step passes: inside an allowed root, outside every protected place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::pathguard {

// What the step does with the path. Saved recipes start by themselves, so their folders may be
// read and listed but not changed; changing a folder that holds a protected place is refused too,
// since moving or deleting it would let a recipe put something else there.
enum class PathUse : std::uint8_t {
  kRead,    // read, list, open, hand to a program that reads
  kChange,  // write, append, add rows, create, delete, copy or move (source and destination)
};

// What the step does when the path's last part is a symbolic link: acts on what it points to
// (open, read, write), or on the link itself (delete and move take the link, never its target).
enum class LinkUse : std::uint8_t {
  kFollow,
  kLinkItself,
};

// A path outside every allowed root. Path is the resolved path; Folder is the folder the person
// would allow: Path itself when it is an existing folder, else its parent.
struct OutsideAreaError {
  std::string Path;
  std::string Folder;

  // "file_op: %q is in a folder recipes may not use yet. ..." with Path and Folder.
  std::string Message() const;
};

// Why a path may not be used. message is the sentence for the person (it always begins with
// "file_op: "); outside is set only when the path merely lies outside the allowed roots.
struct PathError {
  std::string message;
  std::optional<OutsideAreaError> outside;
};

// Judges the path and gives back the resolved path it judged: absolute, every symbolic link
// followed (also a link whose target does not exist yet, and links met through ".."), cleaned.
// Callers must use that path, not the one they passed, and use it inside a
// sysutil::CheckedPathsScope, so a folder on it swapped for a link after the check is refused
// rather than followed. Errors: empty path; a path that cannot be resolved (a NUL character, a name
// too long, a loop of links); a protected place (system folders, credential stores, start-up files,
// browser profiles, the program's own settings and program file, .env files, the secrets file,
// allowed programs); a saved-recipe folder when use is kChange; a folder holding a protected place
// when use is kChange; outside the allowed roots (with outside set). Rebuilds the roots on every
// call: reads the allowed folders and allowed programs files under their locks, holds no lock of
// its own. With LinkUse::kLinkItself a last part that is a link is kept: the link is judged where
// it lies (its folder resolved) and that path is given back.
[[nodiscard]] std::expected<std::string, PathError> CheckPath(std::string_view path, PathUse use,
                                                              LinkUse link = LinkUse::kFollow);

// The reason shown to the person when the path lies in a protected place, judged as written
// and with its links followed; "" when it does not, or when the path cannot be made absolute.
// Saved-recipe folders are not protected places (CheckPath refuses changes to them with a
// sentence of its own).
std::string ProtectedReason(std::string_view path);

// Whether the two paths are the same once cleaned. On Linux letter case counts (/srv/Data is not
// /srv/data); on Windows it does not.
bool samePath(std::string_view a, std::string_view b);

}  // namespace korvo::pathguard
