/*
 * Imports recipe JSON values into folders below the recipes folder and serves the dashboard's
 * import and save routes. ImportRoute and SaveRoute turn a request body into recipeImportFile
 * entries and both pass them to importRecipeFiles. For each file, importRecipeFiles resolves the
 * folder through importFolder and InsideWithoutLinks, validates the workflow, settles a name clash
 * by mode, and writes with ReplaceFileAtomic. Results collect in recipeImportResult; only a
 * failure to create a folder stops the batch, and the routes answer that with 500.
 */
#include "recipes/recipe_import.h"

#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "recipes/korvos.h"
#include "schema/workflow.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/workspace.h"

namespace korvo::recipes {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  auto kind = sysutil::LinkKind(path);
  // A LinkKind error other than kErrNotFound also counts as existing, so such a path is treated as
  // taken.
  return kind || kind.error() != sysutil::kErrNotFound;
}

// The folder named by relative_path below root, or "" when it is not allowed: a ".." part, an
// absolute path or a drive, or anything that leaves root.
std::string importFolder(const std::string& root, std::string_view relative_path) {
  std::string rel(base::TrimSpace(relative_path));
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  // One leading slash is removed, so "/team" means root/team; "//x" still starts with "/"
  // afterwards and is refused.
  if (rel.starts_with("/")) rel.erase(0, 1);
  if (rel.empty()) rel = "personal";
  // Any ":" refuses the path, which covers drive forms such as "C:x".
  if (rel.starts_with("/") || rel.find(':') != std::string::npos) return "";
  for (const std::string& part : base::Split(rel, "/")) {
    // A ".." part is refused even when it would stay inside root, e.g. "a/../b".
    if (part == "..") return "";
  }
  std::string folder =
      sysutil::FromPath((sysutil::ToPath(root) / sysutil::ToPath(rel)).lexically_normal());
  if (!InsideWithoutLinks(root, folder)) return "";
  return folder;
}

std::string baseName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  // Only the last part is kept, so a name "sub/a.json" writes "a.json" into the chosen folder; the
  // name's own folders never choose where.
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

std::string nextCopyPath(const std::string& path) {
  const fs::path p = sysutil::ToPath(path);
  std::string base = sysutil::FromPath(p.filename());
  // Only a lower-case ".json" is stripped: for "a.json" the candidates are a_2.json, a_3.json and
  // so on up to a_999.json.
  if (base.ends_with(".json")) base.resize(base.size() - 5);
  const fs::path dir = p.parent_path();
  for (int n = 2; n <= 999; ++n) {
    std::string candidate =
        sysutil::FromPath(dir / sysutil::ToPath(base + "_" + std::to_string(n) + ".json"));
    if (!exists(candidate)) return candidate;
  }
  // When all 998 names are taken, this name is returned as is.
  return sysutil::FromPath(dir / sysutil::ToPath(base + "_copy.json"));
}

recipeImportResult importRecipeFiles(const std::vector<recipeImportFile>& files,
                                     const std::string& recipes_dir) {
  const std::string root = recipes_dir.empty() ? workspace::RecipesDir() : recipes_dir;
  recipeImportResult r;
  for (const recipeImportFile& f : files) {
    std::string name(base::TrimSpace(f.name));
    if (name.empty()) {
      r.failed.push_back("a file had no name");
      continue;
    }
    // "plan" becomes "plan.json"; "plan.JSON" is kept as it is.
    if (name.size() < 5 || !base::EqualFoldASCII(name.substr(name.size() - 5), ".json")) {
      name += ".json";
    }
    const std::string folder = importFolder(root, f.relative_path);
    if (folder.empty()) {
      r.failed.push_back(name + ": that folder is not allowed");
      continue;
    }
    schema::Workflow wf;
    // The content is written to text and read back as a workflow; any error fails only this file,
    // as "NAME: error".
    if (Status st = schema::UnmarshalWorkflow(base::WriteJSON(f.content), wf); !st) {
      r.failed.push_back(name + ": " + st.error());
      continue;
    }
    if (Status st = wf.Prepare(); !st) {
      r.failed.push_back(name + ": " + st.error());
      continue;
    }
    if (Status st = sysutil::MakeDirsWithMode(folder, 0755); !st) {
      // This stops the whole batch, so later files are not tried; the counts so far are returned
      // with the error.
      r.error = st.error();
      return r;
    }
    // Checked again once created: a link put there meanwhile is not written through.
    if (!InsideWithoutLinks(root, folder)) {
      r.failed.push_back(name + ": that folder is not allowed");
      continue;
    }
    std::string target = sysutil::JoinPath(folder, baseName(name));
    if (exists(target)) {
      // An unknown mode fails a file only when its target already exists; "" and "replace"
      // overwrite.
      const std::string mode = base::ToLower(base::TrimSpace(f.mode));
      if (mode == "skip") {
        ++r.skipped;
        continue;
      }
      if (mode == "keep_both") {
        target = nextCopyPath(target);
      } else if (!mode.empty() && mode != "replace") {
        r.failed.push_back(name + ": already exists (pick keep_both, replace, or skip)");
        continue;
      }
    }
    if (Status st = sysutil::ReplaceFileAtomic(
            target, IndentRecipe(schema::WriteWorkflow(wf)) + "\n", 0644);
        !st) {
      r.failed.push_back(name + ": " + st.error());
      continue;
    }
    ++r.added;
    r.saved.push_back(target);
  }
  return r;
}

nlohmann::json ImportResultJSON(const recipeImportResult& r) {
  nlohmann::json j = {{"added", r.added}, {"skipped", r.skipped}};
  if (!r.failed.empty()) j["failed"] = r.failed;
  if (!r.saved.empty()) j["saved"] = r.saved;
  return j;
}

RouteAnswer ImportRoute(std::string_view method, std::string_view body,
                        const std::string& recipes_dir) {
  if (method != "POST") return {405, {{"error", "POST only"}}};
  auto parsed = base::ParseJSON(body);
  std::vector<recipeImportFile> files;
  if (parsed && parsed->is_object()) {
    const nlohmann::json* list = base::FindMember(*parsed, "files");
    if (list != nullptr && list->is_array()) {
      for (const nlohmann::json& item : *list) {
        if (!item.is_object()) {
          // A single non-object item discards the whole list, and the request is answered with
          // 400.
          files.clear();
          break;
        }
        const nlohmann::json* content = base::FindMember(item, "content");
        files.push_back({.name = base::TextMember(item, "name"),
                         .relative_path = base::TextMember(item, "relative_path"),
                         .content = content != nullptr ? *content : nlohmann::json(),
                         .mode = base::TextMember(item, "mode")});
      }
    }
  }
  // An unreadable body, a missing "files" member, an empty array, or any non-object item all end
  // here.
  if (files.empty()) return {400, {{"error", "send one or more recipe files"}}};
  recipeImportResult r = importRecipeFiles(files, recipes_dir);
  if (!r.error.empty()) return {500, {{"error", r.error}}};
  return {200, ImportResultJSON(r)};
}

RouteAnswer SaveRoute(std::string_view method, std::string_view body,
                      const std::string& recipes_dir) {
  if (method != "POST") return {405, {{"error", "POST only"}}};
  auto parsed = base::ParseJSON(body);
  const nlohmann::json* recipe =
      parsed && parsed->is_object() ? base::FindMember(*parsed, "recipe") : nullptr;
  if (recipe == nullptr || recipe->is_null()) return {400, {{"error", "a recipe is required"}}};
  std::string name(base::TrimSpace(base::TextMember(*parsed, "name")));
  if (name.empty()) {
    auto wf = schema::WorkflowFromJSON(*recipe);
    // With no name given, the workflow id is used; if that is empty too, importRecipeFiles fails
    // the file with "a file had no name".
    if (wf && !wf->workflow_id.empty()) name = wf->workflow_id + ".json";
  }
  const nlohmann::json* copy_as = base::FindMember(*parsed, "copy_as");
  // Only a boolean true counts; the string "true" does not.
  const bool keep_both = copy_as != nullptr && copy_as->is_boolean() && copy_as->get<bool>();
  recipeImportResult r =
      importRecipeFiles({{.name = name,
                          .relative_path = base::TextMember(*parsed, "relative_path"),
                          .content = *recipe,
                          .mode = keep_both ? "keep_both" : "replace"}},
                        recipes_dir);
  if (!r.error.empty()) return {500, {{"error", r.error}}};
  if (r.added > 0 || r.failed.empty()) return {200, ImportResultJSON(r)};
  // The single file failed, so its "NAME: why" text is returned as the error.
  return {400, {{"error", r.failed.front()}}};
}

}  // namespace korvo::recipes
