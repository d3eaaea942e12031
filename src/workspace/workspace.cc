// Finding the workspace root and its standard folders, away from OneDrive, temporary and system
// folders.
#include "workspace/workspace.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::workspace {
namespace {

constexpr std::string_view kRecipeCategories[] = {"web",  "files",  "system",   "ai",
                                                  "demo", "alerts", "personal", "security"};

std::string envTrimmed(const char* name) {
  return std::string(base::TrimSpace(sysutil::Getenv(name)));
}

bool oneDriveFor(std::string_view path, bool refuse) {
  return refuse && base::ToLower(path).find("onedrive") != std::string::npos;
}

// Used when no other rule gives a folder.
std::string lastResortRoot() {
  if constexpr (sysutil::kWindows) return "C:\\Dev\\Korvo-Tamsil";
  const std::string local = sysutil::LocalAppDataDir();
  if (!local.empty()) {
    std::string dir = sysutil::JoinPath(local, "Korvo-Tamsil");
    if (!sysutil::IsSystemDir(dir)) return dir;
  }
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return sysutil::JoinPath(ec ? "/tmp" : sysutil::FromPath(temp), "Korvo-Tamsil");
}

// Every start passes here and nearly always finds the folder: one look, instead of an attempt to
// create each part of its path.
void ensureFolder(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(sysutil::ToPath(path), ec)) return;
  (void)sysutil::MakeDirs(path);
}

void ensureFoldersAt(const std::string& root) {
  const std::string recipes = sysutil::JoinPath(root, "recipes");
  for (std::string_view category : kRecipeCategories)
    ensureFolder(sysutil::JoinPath(recipes, category));
  ensureFolder(sysutil::JoinPath(root, "proof_exports"));
}

}  // namespace

bool NoOneDriveForProgram(std::string_view program_path) {
  const std::string setting = envTrimmed("KORVO_NO_ONEDRIVE");
  if (setting == "1" || setting == "yes" || setting == "true") return true;
  if (setting == "0" || setting == "no" || setting == "false") return false;
  // The developer's layout keeps the program under C:\Dev\, where OneDrive is never wanted.
  if (program_path.empty()) return false;
  return base::ToLower(sysutil::CleanPath(program_path)).starts_with("c:\\dev\\");
}

bool NoOneDrive() { return NoOneDriveForProgram(sysutil::ProgramPath()); }

bool isOneDrivePath(std::string_view path) { return oneDriveFor(path, NoOneDrive()); }

bool isTransientDir(std::string_view path) {
  const std::string lower = base::ToLower(path);
  for (std::string_view word : {"downloads", "temp", "tmp"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string RootForProgram(std::string_view program_path) {
  const bool refuse = NoOneDriveForProgram(program_path);

  const std::string project = envTrimmed("KORVO_PROJECT_DIR");
  if (!project.empty() && !oneDriveFor(project, refuse)) {
    std::string dir = sysutil::CleanPath(project);
    if (!sysutil::IsSystemDir(dir)) return dir;
  }

  if (!program_path.empty()) {
    const std::string dir = sysutil::FromPath(sysutil::ToPath(program_path).parent_path());
    // On Linux programs live in shared folders (~/.local/bin, a build folder), so only a
    // portable copy, one with its recipes beside it, keeps its workspace there.
    const bool portable = sysutil::kWindows || sysutil::IsFolder(sysutil::JoinPath(dir, "recipes"));
    if (!dir.empty() && portable && !isTransientDir(dir) && !oneDriveFor(dir, refuse) &&
        !sysutil::IsSystemDir(dir) && sysutil::IsWritableDir(dir)) {
      return dir;
    }
  }

  const std::string local = sysutil::LocalAppDataDir();
  if (!local.empty()) {
    std::string dir = sysutil::JoinPath(local, "Korvo-Tamsil");
    // Linux: the data folder is the workspace's home, made at start-up when it is missing.
    const bool usable = sysutil::IsFolder(dir) || !sysutil::kWindows;
    if (!oneDriveFor(dir, refuse) && usable && !sysutil::IsSystemDir(dir)) return dir;
  }

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) {
    std::string dir = sysutil::FromPath(cwd);
    if (!oneDriveFor(dir, refuse) && !sysutil::IsSystemDir(dir)) return dir;
  }

  return lastResortRoot();
}

std::string Root() { return RootForProgram(sysutil::ProgramPath()); }

std::string RecipesDir() { return sysutil::JoinPath(Root(), "recipes"); }

std::string ProofDir() {
  const bool refuse = NoOneDrive();
  for (const char* name : {"KORVO_DESKTOP_DIR", "KORVO_PROOF_DIR"}) {
    const std::string dir = envTrimmed(name);
    if (!dir.empty() && !oneDriveFor(dir, refuse)) return sysutil::CleanPath(dir);
  }
  return sysutil::JoinPath(Root(), "proof_exports");
}

std::vector<std::string> RecipeSearchDirs() {
  const std::string recipes = RecipesDir();
  std::vector<std::string> dirs = {recipes};
  for (std::string_view category : kRecipeCategories)
    dirs.push_back(sysutil::JoinPath(recipes, category));
  return dirs;
}

void EnsureFolders() { ensureFoldersAt(Root()); }

Status ChdirToRoot() {
  const std::string root = Root();
  ensureFoldersAt(root);
  std::error_code ec;
  std::filesystem::current_path(sysutil::ToPath(root), ec);
  if (ec) return Fail("chdir " + root + ": " + ec.message());
  return {};
}

}  // namespace korvo::workspace
