// Where things are on this computer: the program, the person's folders, system folders, PATH.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace korvo::sysutil {

#ifdef _WIN32
inline constexpr bool kWindows = true;
// The characters that end a folder name in a path; the drive's colon is not among them.
inline constexpr const char* kDirSeparators = "\\/";
// What separates the folders of PATH.
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kDirSeparators = "/";
inline constexpr char kPathListSeparator = ':';
#endif

// The variable's value ("" when unset), as UTF-8 on every platform.
std::string Getenv(std::string_view name);

// The running program file's absolute path, or "" when it cannot be found.
std::string ProgramPath();

// The person's home folder: $HOME, else the account database (%USERPROFILE% on Windows); or "".
std::string HomeDir();

// The roaming configuration folder: %AppData%; $XDG_CONFIG_HOME, else ~/.config. "" when unknown.
std::string ConfigDir();

// The local application-data folder: %LOCALAPPDATA%; $XDG_DATA_HOME, else ~/.local/share.
// "" when unknown.
std::string LocalAppDataDir();

// The Desktop folder: the shell's Desktop on Windows; XDG_DESKTOP_DIR from user-dirs.dirs, else
// ~/Desktop. "" when the home folder is unknown.
std::string DesktopDir();

// The path with "." and ".." resolved lexically, doubled and trailing separators removed
// ("" gives "."). Nothing on disk is consulted.
std::string CleanPath(std::string_view path);

// A folder the system owns, or anything inside one: /, /etc, /usr, /bin, /lib, /var, /proc and
// the like; on Windows the Windows folder and Program Files. Checked both as written and with
// symbolic links resolved, so a link into /etc counts too.
bool IsSystemDir(std::string_view path);

// Whether we may create files in the existing folder at path.
bool IsWritableDir(std::string_view path);

// Creates the folder and its missing parents with permission bits 0755 (less the umask) where
// the system honours them. The error reads "mkdir PATH: REASON".
[[nodiscard]] Status MakeDirs(std::string_view path);

// A regular file that we may run (on Windows: any regular file).
bool IsExecutableFile(const std::string& path);

// Sets the variable unless it is present already (an empty value counts as present). Not
// thread-safe: for start-up, before other threads read the environment.
void SetEnvIfUnset(const std::string& name, const std::string& value);

// Sets each variable of the .env file at path that is not already present in the environment
// (an empty value counts as present). A missing or unreadable file is skipped without a message.
// Not thread-safe: call it before other threads read the environment.
void LoadDotEnv(const std::string& path);

// A folder named name inside the shared temporary folder tmp that only this user can use: on
// Linux "TMP/NAME-UID", created 0700 when missing, and given only when it is a folder (not a
// link) that this user owns and no one else may write to; "" otherwise. On Windows "TMP\NAME".
std::string PrivateTempDir(const std::string& tmp, std::string_view name);

// The program's full path as the program search path (PATH, with PATHEXT on Windows) finds it,
// or "". A name that contains a separator is checked as it is.
std::string LookPath(std::string_view name);

// The longest leading run of the text's words that names an existing file or folder, with
// trailing . , ; : ) ' " removed; "" when none does. For sentences that begin with a path.
std::string existingPrefix(std::string_view text);

}  // namespace korvo::sysutil
