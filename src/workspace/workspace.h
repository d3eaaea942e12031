// Where the program keeps everything: the workspace root, its recipe and results folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvo::workspace {

// The workspace root, found afresh on every call; never a system folder.
std::string Root();
// Root joined with "recipes".
std::string RecipesDir();
// The results folder: KORVO_DESKTOP_DIR, else KORVO_PROOF_DIR, else Root/proof_exports.
std::string ProofDir();
// The recipes folder, then its sub-folders web, files, system, ai, demo, alerts, personal,
// security.
std::vector<std::string> RecipeSearchDirs();
// Creates the root, the recipe folders and proof_exports (0755); errors are ignored.
void EnsureFolders();
// Finds the root, creates the folders and changes into it; gives the error of the change.
[[nodiscard]] Status ChdirToRoot();
// Whether OneDrive paths are refused.
bool NoOneDrive();
bool isOneDrivePath(std::string_view path);
bool isTransientDir(std::string_view path);

// Root and NoOneDrive for a program file at program_path ("" when it cannot be found); Root()
// and NoOneDrive() pass the running program's path. Lets tests place the program anywhere.
std::string RootForProgram(std::string_view program_path);
bool NoOneDriveForProgram(std::string_view program_path);

}  // namespace korvo::workspace
