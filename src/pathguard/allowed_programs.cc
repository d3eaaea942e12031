// The allowed programs list, and finding a program the way the system's command search does.
#include "pathguard/allowed_programs.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "pathguard/path_list.h"
#include "pathguard/pathguard.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "workspace/app_settings.h"

namespace korvo::pathguard {
namespace {

namespace fs = std::filesystem;

// Held while the file is read and decoded, and from reading to writing when it changes.
std::mutex programs_mu;

constexpr char kListSep = sysutil::kPathListSeparator;

std::string programsFile() {
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty()) return "";
  return sysutil::FromPath(sysutil::ToPath(dir) / "allowed_programs.json");
}

std::string_view unquoted(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Used both to keep a named path out of the PATH search and to give it as its only place in
// ProgramPlaces.
bool hasSeparator(std::string_view name) {
  // On Windows a drive ("C:tool") names a place too.
  return name.find_first_of(sysutil::kDirSeparators) != std::string_view::npos ||
         (sysutil::kWindows && name.find(':') != std::string_view::npos);
}

// The folders of PATH that name a place on their own. An empty or relative entry stands for the
// current folder, which the command search no longer trusts.
std::vector<std::string> searchFolders() {
  // For PATH "/usr/bin::." only "/usr/bin" is kept: the empty entry and "." both stand for the
  // current folder.
  std::vector<std::string> dirs;
  for (const std::string& dir : base::Split(sysutil::Getenv("PATH"), std::string(1, kListSep))) {
    if (!dir.empty() && sysutil::ToPath(dir).is_absolute()) dirs.push_back(dir);
  }
  return dirs;
}

std::string absoluteClean(std::string_view path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(sysutil::ToPath(path), ec);
  // When the absolute form cannot be made, the path as given is cleaned instead.
  return sysutil::CleanPath(ec ? std::string(path) : sysutil::FromPath(abs));
}

std::string findProgram(std::string_view name) {
  // On Windows the system look-up decides. A bare name that it answers with a relative path was
  // found through the current folder, so it counts as not found.
  if constexpr (sysutil::kWindows) {
    std::string found = sysutil::LookPath(name);
    if (!found.empty() && !hasSeparator(name) && !sysutil::ToPath(found).is_absolute()) return "";
    return found;
  }
  // A path with a separator is checked where it points, relative to the current folder, and never
  // along PATH.
  if (hasSeparator(name)) {
    std::string direct(name);
    return sysutil::IsExecutableFile(direct) ? direct : "";
  }
  // The first PATH folder, in PATH order, that holds an executable file of that name gives the
  // result.
  for (const std::string& dir : searchFolders()) {
    std::string candidate = sysutil::FromPath(sysutil::ToPath(dir) / sysutil::ToPath(name));
    if (sysutil::IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

}  // namespace

std::expected<std::string, std::string> resolveProgram(std::string_view text) {
  const std::string_view name = unquoted(text);
  if (name.empty()) return std::unexpected("which program?");
  std::string found;
  // A NUL byte leaves found empty, so it ends in the not-found message without touching the disk.
  if (name.find('\0') == std::string_view::npos) found = findProgram(name);
  if (found.empty()) {
    return std::unexpected(base::Sprintf("no program %q was found on this PC", name));
  }
  // Made absolute so that a direct "./tool" is stored as a full path that does not depend on the
  // current folder.
  return absoluteClean(found);
}

std::vector<std::string> ProgramPlaces(std::string_view text) {
  const std::string_view name = unquoted(text);
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  // A path with a separator names only itself, cleaned whether or not anything is there.
  if (hasSeparator(name)) return {absoluteClean(name)};
  std::vector<std::string> places;
  // The resolved path comes first and can appear again among the PATH places added below.
  if (auto resolved = resolveProgram(name)) places.push_back(*resolved);
  std::vector<std::string> names = {std::string(name)};
  if constexpr (sysutil::kWindows) {
    // On Windows each name is also tried with every PATHEXT suffix as written, and then with the
    // four lower-case suffixes. So "git" adds "git.EXE" and "git.exe" when PATHEXT holds ".EXE".
    for (const std::string& ext : base::Split(sysutil::Getenv("PATHEXT"), ";")) {
      if (!ext.empty()) names.push_back(std::string(name) + ext);
    }
    for (const char* ext : {".com", ".exe", ".bat", ".cmd"}) {
      names.push_back(std::string(name) + ext);
    }
  }
  // Every pair of folder and name is listed, whether or not a file is there yet.
  for (const std::string& dir : searchFolders()) {
    for (const std::string& n : names) {
      places.push_back(
          sysutil::CleanPath(sysutil::FromPath(sysutil::ToPath(dir) / sysutil::ToPath(n))));
    }
  }
  return places;
}

std::vector<std::string> ScriptWhitelistSetting() {
  std::vector<std::string> programs;
  for (const std::string& piece : base::Split(sysutil::Getenv("KORVO_SCRIPT_WHITELIST"), ",")) {
    std::string_view program = base::TrimSpace(piece);
    if (!program.empty()) programs.emplace_back(program);
  }
  return programs;
}

std::vector<std::string> LoadAllowedPrograms() {
  std::lock_guard lock(programs_mu);
  return ReadPathListFile(programsFile()).entries;
}

std::expected<std::string, std::string> AllowProgram(std::string_view text) {
  // Resolved before the lock is taken, since resolving reads only the environment and the disk.
  auto program = resolveProgram(text);
  if (!program) return std::unexpected(program.error());
  const std::string file = programsFile();
  std::lock_guard lock(programs_mu);
  PathList list = ReadPathListFile(file);
  if (!list.fault.empty()) return std::unexpected(UnreadableListMessage(file, list.fault));
  for (const std::string& entry : list.entries) {
    // A match returns the newly resolved path rather than the stored spelling, and writes nothing.
    if (samePath(entry, *program)) return *program;
  }
  list.entries.push_back(*program);
  if (Status written = WritePathListFile(file, list.entries); !written) {
    return std::unexpected(written.error());
  }
  return *program;
}

Status RemoveProgram(std::string_view text) {
  std::lock_guard lock(programs_mu);
  // As with RemoveFolder, the text is compared as given rather than resolved the way AllowProgram
  // resolves it.
  return RemoveFromPathListFile(programsFile(), text);
}

}  // namespace korvo::pathguard
