// Where things are on Linux: XDG folders, the account database, PATH look-up.
#include "sysutil/paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "base/text.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"

namespace korvo::sysutil {
namespace {

// The variable's trimmed value, "" when unset.
std::string envTrimmed(const char* name) { return std::string(base::TrimSpace(Getenv(name))); }

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string xdgDir(const char* name, std::string_view fallback) {
  // The value is trimmed, so a value that is only blanks counts as unset.
  std::string v = envTrimmed(name);
  // Only an absolute value is used. A relative XDG_CONFIG_HOME such as "cfg" falls back to
  // ~/.config.
  if (!v.empty() && v.front() == '/') return v;
  const std::string home = HomeDir();
  if (home.empty()) return "";
  // With HOME=/home/a and fallback ".local/share" this gives "/home/a/.local/share".
  return FromPath(ToPath(home) / ToPath(fallback));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a runnable file counts; access() also needs the execute
  // permission for this user.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

constexpr std::string_view kSystemDirs[] = {"/etc",   "/usr",   "/bin",    "/sbin", "/lib",
                                            "/lib32", "/lib64", "/libx32", "/boot", "/proc",
                                            "/sys",   "/dev",   "/run",    "/var",  "/snap"};

// Takes a cleaned absolute path. It matches a listed folder or anything below it, but not a
// sibling that shares its prefix: "/usr" and "/usr/lib" match, "/usrdata" does not, because the
// next character must be '/'.
bool underSystemDir(const std::string& absolute) {
  if (absolute == "/") return true;
  for (std::string_view dir : kSystemDirs) {
    if (absolute == dir) return true;
    if (absolute.size() > dir.size() && absolute.starts_with(dir) && absolute[dir.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? "" : v;
}

std::string ProgramPath() {
  std::error_code ec;
  // /proc/self/exe is a link to the running program; when it cannot be read, the result is "".
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return FromPath(exe);
}

std::string HomeDir() {
  std::string home = envTrimmed("HOME");
  if (!home.empty()) return home;
  // A fixed 16 KiB buffer; an account entry that does not fit gives "".
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when there is no entry for the uid.
  if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string ConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string LocalAppDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

std::string DesktopDir() {
  const std::string home = HomeDir();
  if (home.empty()) return "";
  const std::string config = ConfigDir();
  // HOME is known here, so ConfigDir cannot be "" and the file path is never relative.
  if (auto text = ReadWhole(FromPath(ToPath(config) / "user-dirs.dirs"), 1 << 20)) {
    for (const std::string& raw : base::Split(*text, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (!line.starts_with("XDG_DESKTOP_DIR=")) continue;
      std::string_view value = line.substr(std::string_view("XDG_DESKTOP_DIR=").size());
      // Strips the quotes the file usually holds, so "\"$HOME/Desktop\"" becomes $HOME/Desktop.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      std::string dir;
      // Only a leading $HOME is expanded. "$HOME/Bureau" becomes home + "/Bureau" because
      // substr(5) keeps the slash; "$HOMEX" is not matched.
      if (value == "$HOME" || value.starts_with("$HOME/")) {
        dir = home + std::string(value.substr(5));
      } else if (value.starts_with("/")) {
        dir = std::string(value);
      }
      // Any other form leaves dir empty and the scan moves on, so the first usable line wins.
      if (!dir.empty()) return CleanPath(dir);
    }
  }
  return FromPath(ToPath(home) / "Desktop");
}

bool IsSystemDir(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(ToPath(path), ec);
  if (ec) return false;
  // First checked as written, so a path under /etc that does not exist yet still counts.
  if (underSystemDir(CleanPath(FromPath(absolute)))) return true;
  // weakly_canonical resolves the links along the existing part of the path, so a link under the
  // home folder that points into /etc is caught.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  return !ec && underSystemDir(CleanPath(FromPath(resolved)));
}

bool IsWritableDir(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // Creating an entry needs both write and search permission on the folder.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(p.c_str(), W_OK | X_OK) == 0;
}

Status MakeDirs(std::string_view path) { return MakeDirsWithMode(std::string(path), 0755); }

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  // A name with any slash is checked only where it points, relative to the current folder.
  if (name.find('/') != std::string_view::npos) {
    std::string direct(name);
    return isExecutableFile(direct) ? direct : "";
  }
  // An empty PATH element means the current folder: "/bin::/usr/bin" searches "/bin", ".",
  // "/usr/bin".
  for (const std::string& dir : base::Split(Getenv("PATH"), ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

bool IsExecutableFile(const std::string& path) { return isExecutableFile(path); }

void SetEnvIfUnset(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 0);  // NOLINT(concurrency-mt-unsafe): start-up only
}

std::string PrivateTempDir(const std::string& tmp, std::string_view name) {
  // With tmp "/tmp", name "korvo" and uid 1000 this is "/tmp/korvo-1000".
  std::string dir =
      FromPath(ToPath(tmp) / ToPath(std::string(name) + "-" + std::to_string(::getuid())));
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // The mkdir result is not checked, because an existing folder is fine. lstat does not follow
  // links, so a link at that name fails S_ISDIR. The folder must also belong to this uid and carry
  // no group or other write bit.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "";
  }
  return dir;
}

}  // namespace korvo::sysutil
