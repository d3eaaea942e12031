// Importing recipe files into the recipes folder, and the two dashboard routes that import and
// save, as plain functions of the request body so the server registers each in one line.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::recipes {

struct recipeImportFile {
  std::string name;
  std::string relative_path;  // below the recipes folder; "" means personal
  nlohmann::json content;     // the recipe as a JSON value
  std::string mode;           // "", "replace", "skip" or "keep_both"
};

struct recipeImportResult {
  std::int64_t added = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> failed;  // "NAME: why", one per file that failed
  std::vector<std::string> saved;   // paths written
  std::string error;                // set when the import stopped (a folder not created)
};

// Imports each file in order. A folder outside the recipes folder, one given with a ".."
// part, or one reached through a link fails that file with "NAME: that folder is not allowed".
// Files are written beside and renamed into place, never through a link. "" means
// workspace::RecipesDir().
recipeImportResult importRecipeFiles(const std::vector<recipeImportFile>& files,
                                     const std::string& recipes_dir = "");

// The first free BASE_N.json (N from 2 to 999) beside path, else BASE_copy.json.
std::string nextCopyPath(const std::string& path);

// {"added":..,"skipped":..,"failed":[..],"saved":[..]}, the lists left out when empty.
nlohmann::json ImportResultJSON(const recipeImportResult& r);

// What a route answers.
struct RouteAnswer {
  int status = 200;
  nlohmann::json body;
};

// Body limits the server applies before calling the routes.
inline constexpr std::size_t kImportBodyLimit = std::size_t{32} << 20;
inline constexpr std::size_t kSaveBodyLimit = std::size_t{4} << 20;

// "/korvo/recipes/import": method and body of the request.
RouteAnswer ImportRoute(std::string_view method, std::string_view body,
                        const std::string& recipes_dir = "");
// "/korvo/recipes/save".
RouteAnswer SaveRoute(std::string_view method, std::string_view body,
                      const std::string& recipes_dir = "");

}  // namespace korvo::recipes
