// Saved recipes ("korvos"): the one walk over the recipes folder, the listing, lookup by name,
// blanks and their filling, and saving under a safe name.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::schema {
struct Workflow;
}

namespace korvo::recipes {

// A saved recipe is a few kilobytes; larger files under the recipes folder are passed over, so a
// stray 10 MiB file never costs a read at every schedule check or folder scan.
inline constexpr std::int64_t kMaxRecipeBytes = std::int64_t{4} << 20;

// One file found by EnumerateRecipeFiles.
struct RecipeFile {
  std::string path;    // full path
  std::string name;    // file name without its last extension
  std::string folder;  // name of the folder holding it ("recipes" for the top folder)
  std::string bytes;   // the content, read without following a link
};

// Every file under recipes_dir whose name ends in ".json" in any letter case, recursively,
// skipping folders whose name begins with "_" (and all below them). Links (to files or folders)
// are not followed, files above kMaxRecipeBytes and files that cannot be read are passed over.
// Sorted by path. The listing, the schedule runner and the folder watcher all use this walk, so
// a recipe listed as running by itself is the same file the workers read. "" means
// workspace::RecipesDir().
std::vector<RecipeFile> EnumerateRecipeFiles(const std::string& recipes_dir = "");

// One listed recipe.
struct korvoInfo {
  std::string name;
  std::string folder;
  std::string description;
  std::vector<std::string> blanks;
  std::string needs;
  std::string runs_by_itself;
  std::string path;  // held in memory only, never written
};

// The info as JSON, keys in declared order, empty members left out.
std::string WriteKorvoInfo(const korvoInfo& info);

// The schedule expression of a trigger that begins with "schedule:" (exact case), trimmed.
std::optional<std::string> ScheduleExpression(std::string_view trigger);

// A folder trigger: "folder:" in any letter case, then the folder, then optionally "|" and file
// patterns. The folder is used as written (no placeholders).
struct FolderTriggerParts {
  std::string folder;
  std::string patterns;
};
std::optional<FolderTriggerParts> FolderTrigger(std::string_view trigger);

// All saved recipes (files that read as a recipe with at least one step), sorted by name in byte
// order (then by path). Unreadable files are passed over silently.
std::vector<korvoInfo> listKorvos(const std::string& recipes_dir = "");

// The names of the {{input.NAME}} blanks, distinct and sorted.
std::vector<std::string> blanksIn(std::string_view recipe);

// What a recipe needs ("internet, a saved key"), or "nothing extra".
std::string korvoNeeds(const schema::Workflow& wf);

struct LoadedKorvo {
  std::string bytes;
  korvoInfo info;
};
// Finds a saved recipe by name (letter case aside, ".json" allowed). Errors are sentences for an
// AI client: "which recipe? ...", "there is no saved recipe called ...", "N saved recipes are
// called ...", "cannot read the korvo: ...".
[[nodiscard]] std::expected<LoadedKorvo, std::string> loadKorvo(
    std::string_view name, const std::string& recipes_dir = "");

struct FilledBlanks {
  std::string bytes;
  std::vector<std::string> unfilled;  // names of blanks without input, distinct, sorted
};
// Replaces each blank that has an input (inputs is an object; anything else counts as empty) by
// the value as text, braces removed, escaped as the inside of a JSON string.
FilledBlanks fillBlanks(std::string_view recipe, const nlohmann::json& inputs);

// The name as a file name: lower case letters, digits and "_" only, at most 60 bytes.
std::string safeJobFileName(std::string_view name);

// Checks, heals and writes the recipe as personal/NAME.json under the recipes folder and gives
// the path. Errors: the sentences of the save rules ("the recipe needs a name made of letters or
// numbers", "that is not a readable korvo: ...", "that recipe is not valid: ...", "step ...",
// "a recipe called ... is already saved ...", "the name ... is already used by a ready-made
// recipe ...") or the write failure. Takes no lock: the last writer wins.
[[nodiscard]] std::expected<std::string, std::string> saveKorvo(
    std::string_view name, std::string_view recipe, bool replace,
    const std::string& recipes_dir = "");

// personal/FILE.json below root, whether it exists or not.
std::string personalRecipePath(const std::string& root, std::string_view file);

// Writes the recipe bytes, re-indented by two blanks and ending in a line end, as
// personal/FILE.json below root (0644), replacing whatever is there through a file beside it;
// creates personal (0755) and refuses a personal folder that is a link. Gives the path.
[[nodiscard]] std::expected<std::string, std::string> writePersonalRecipe(const std::string& root,
                                                                          std::string_view file,
                                                                          std::string_view bytes);

// The recipe as JSON indented by two blanks, member order kept; unchanged when it does not read.
std::string IndentRecipe(std::string_view recipe);

// Whether the folder lies inside root (or is root), both lexically cleaned, with no link on the
// way down from root to folder. Letter case counts where the file system is case-sensitive.
bool InsideWithoutLinks(const std::string& root, const std::string& folder);

}  // namespace korvo::recipes
