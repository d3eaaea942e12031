/*
 * Finds, describes, loads, fills and saves recipe files under the recipes folder.
 * EnumerateRecipeFiles is the one walk over the folder. listKorvos parses each file it returns and
 * builds a korvoInfo from blanksIn, korvoNeeds and runsByItself. loadKorvo and saveKorvo both look
 * names up through listKorvos. blanksIn and fillBlanks share the blankAt scanner, so the blanks a
 * listing shows are the ones filling replaces. Saving makes the name safe, validates and possibly
 * heals the workflow, then writePersonalRecipe checks the personal folder with InsideWithoutLinks
 * before replacing the file atomically.
 */
#include "recipes/korvos.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/repairlog.h"
#include "schema/workflow.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/workspace.h"

namespace korvo::recipes {
namespace {

namespace fs = std::filesystem;

// A recipes folder with more files than this is not a recipes folder a person keeps by hand; the
// walk stops there rather than reading a whole disk that someone linked or copied in.
constexpr std::size_t kMaxRecipeFiles = 20000;

std::string dirOrDefault(const std::string& recipes_dir) {
  return recipes_dir.empty() ? workspace::RecipesDir() : recipes_dir;
}

// Compares only the last five bytes, ignoring ASCII case: "a.JSON" matches, while "json" (four
// bytes) never does.
bool endsWithJSONAnyCase(std::string_view name) {
  return name.size() >= 5 && base::EqualFoldASCII(name.substr(name.size() - 5), ".json");
}

// Cuts at the last dot: "a.b.json" gives "a.b", a name with no dot comes back whole, and ".json"
// gives "".
std::string stemOf(const std::string& file_name) {
  const std::size_t dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

// InsideWithoutLinks matches path parts with this, so on Windows "Recipes" and "recipes" are the
// same part.
bool samePathText(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return base::EqualFoldASCII(a, b);
#else
  return a == b;
#endif
}

std::string runsByItself(const schema::Workflow& wf) {
  // Only the first step's folder trigger starts a recipe for dropped files, so only that one is
  // shown; a schedule counts on any step.
  for (std::size_t i = 0; i < wf.tasks.size(); ++i) {
    const std::string& trigger = wf.tasks[i].trigger;
    // Steps are checked in order and the first schedule found wins, even one on a later step.
    if (auto expr = ScheduleExpression(trigger)) return *expr;
    if (i == 0) {
      if (auto folder = FolderTrigger(trigger)) return "for every new file in " + folder->folder;
    }
  }
  // "" means the recipe only runs when started; WriteKorvoInfo then leaves runs_by_itself out.
  return "";
}

// A number as a blank's text: integers in full, others in their shortest form with an exponent
// below 0.0001 and from 1e21 up (1e-05, 1e+21).
std::string numberText(const nlohmann::json& v) {
  // Integers, signed or unsigned, are written in full by the JSON library, e.g.
  // 12345678901234567890.
  if (v.is_number_integer()) return v.dump();
  const double d = v.get<double>();
  if (!std::isfinite(d)) return base::FormatJSONValue(v);
  const double a = std::fabs(d);
  char buf[64];
  // Zero stays fixed ("0"); 0.00005 and 1e21 go scientific, while 1e20 stays fixed as
  // "100000000000000000000".
  const bool sci = a != 0 && (a < 1e-4 || a >= 1e21);
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // 0.1 is "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (sci) {
    // to_chars writes 1e-05 already; make sure of the sign and two exponent digits.
    const std::size_t e = text.find('e');
    std::string mant = text.substr(0, e);
    std::string exp = text.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
      sign = exp[0];
      exp.erase(0, 1);
    }
    while (exp.size() < 2) exp.insert(0, "0");
    text = mant + "e" + sign + exp;
  }
  return text;
}

// Strings are given without quotes, null is "<nil>", and arrays and objects become compact JSON,
// e.g. [1,2] gives "[1,2]".
std::string blankText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return numberText(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return base::WriteJSON(v, {.escape_html = false});
}

bool isBlankSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The blank starting at text[i] ("{{", blanks, "input.", NAME, blanks, "}}"): its length and
// name, or 0.
std::size_t blankAt(std::string_view text, std::size_t i, std::string* name) {
  if (text.substr(i, 2) != "{{") return 0;
  std::size_t j = i + 2;
  while (j < text.size() && isBlankSpace(text[j])) ++j;
  // "input." is matched case-sensitively, so "{{ Input.x }}" is not a blank.
  if (text.substr(j, 6) != "input.") return 0;
  j += 6;
  const std::size_t start = j;
  while (j < text.size() && isNameChar(text[j])) ++j;
  // "{{input.}}" has no name and is not a blank.
  if (j == start) return 0;
  *name = std::string(text.substr(start, j - start));
  while (j < text.size() && isBlankSpace(text[j])) ++j;
  if (text.substr(j, 2) != "}}") return 0;
  // The length counts from i: "{{ input.city }}" gives 16, the full blank including both brace
  // pairs.
  return j + 2 - i;
}

}  // namespace

std::vector<RecipeFile> EnumerateRecipeFiles(const std::string& recipes_dir) {
  const std::string root = dirOrDefault(recipes_dir);
  std::vector<RecipeFile> out;
  std::error_code ec;
  // skip_permission_denied passes over unreadable folders instead of failing. A missing root sets
  // ec, and the result is then an empty list.
  fs::recursive_directory_iterator it(sysutil::ToPath(root),
                                      fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  std::size_t seen = 0;
  // An error while advancing ends the walk; what was collected so far is still sorted and
  // returned.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Every entry counts, including folders and skipped files, so the cap limits entries visited,
    // not recipes kept.
    if (++seen > kMaxRecipeFiles) break;
    const fs::directory_entry& entry = *it;
    const std::string name = sysutil::FromPath(entry.path().filename());
    std::error_code kind_ec;
    // symlink_status describes a link itself, so a link to a file or folder is neither a regular
    // file nor a directory here and is skipped.
    const fs::file_status st = entry.symlink_status(kind_ec);
    if (kind_ec) continue;
    if (fs::is_directory(st)) {
      // This applies to the folder just reached: its contents are not walked.
      if (name.starts_with("_")) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st) || !endsWithJSONAnyCase(name)) continue;
    const std::string path = sysutil::FromPath(entry.path());
    auto bytes = sysutil::ReadWhole(path, kMaxRecipeBytes, /*no_follow=*/true);
    if (!bytes) continue;
    // Only the immediate parent's name is kept: "x/y/z.json" gives "y", not "x/y".
    std::string folder = sysutil::FromPath(entry.path().parent_path().filename());
    out.push_back({.path = path,
                   .name = stemOf(name),
                   .folder = std::move(folder),
                   .bytes = std::move(*bytes)});
  }
  // Byte order of the full path makes the result independent of directory order; listKorvos keeps
  // it as the tie-break.
  std::sort(out.begin(), out.end(),
            [](const RecipeFile& a, const RecipeFile& b) { return a.path < b.path; });
  return out;
}

// Name and folder are always written, even when empty; path is never written.
std::string WriteKorvoInfo(const korvoInfo& info) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("name");
  w.String(info.name);
  w.Key("folder");
  w.String(info.folder);
  if (!info.description.empty()) {
    w.Key("description");
    w.String(info.description);
  }
  if (!info.blanks.empty()) {
    w.Key("blanks");
    w.BeginArray();
    for (const std::string& b : info.blanks) w.String(b);
    w.EndArray();
  }
  if (!info.needs.empty()) {
    w.Key("needs");
    w.String(info.needs);
  }
  if (!info.runs_by_itself.empty()) {
    w.Key("runs_by_itself");
    w.String(info.runs_by_itself);
  }
  w.EndObject();
  return w.Take();
}

std::optional<std::string> ScheduleExpression(std::string_view trigger) {
  if (!trigger.starts_with("schedule:")) return std::nullopt;
  // Nine is the length of "schedule:". The trigger is not trimmed before the prefix check, so "
  // schedule:..." is not a schedule, unlike FolderTrigger.
  return std::string(base::TrimSpace(trigger.substr(9)));
}

std::optional<FolderTriggerParts> FolderTrigger(std::string_view trigger) {
  const std::string_view t = base::TrimSpace(trigger);
  if (!base::HasPrefixFoldASCII(t, "folder:")) return std::nullopt;
  const std::string_view rest = base::TrimSpace(t.substr(7));
  FolderTriggerParts parts;
  // Splits at the first "|": "folder: C:\in | *.pdf" gives folder "C:\in" and patterns "*.pdf".
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) {
    parts.folder = std::string(rest);
  } else {
    parts.folder = std::string(base::TrimSpace(rest.substr(0, bar)));
    parts.patterns = std::string(base::TrimSpace(rest.substr(bar + 1)));
  }
  // "folder:" alone, or "folder: |*.txt", has no folder and is not a folder trigger.
  if (parts.folder.empty()) return std::nullopt;
  return parts;
}

std::vector<korvoInfo> listKorvos(const std::string& recipes_dir) {
  std::vector<korvoInfo> out;
  for (RecipeFile& f : EnumerateRecipeFiles(recipes_dir)) {
    auto wf = schema::ParseWorkflow(f.bytes);
    // Files that do not parse, or that parse with no steps, are left out of the listing.
    if (!wf || wf->tasks.empty()) continue;
    out.push_back({.name = f.name,
                   .folder = f.folder,
                   .description = wf->description,
                   .blanks = blanksIn(f.bytes),
                   .needs = korvoNeeds(*wf),
                   .runs_by_itself = runsByItself(*wf),
                   .path = f.path});
  }
  // The stable sort over path-sorted input orders equal names by path. Byte order puts "Zeta"
  // before "alpha".
  std::stable_sort(out.begin(), out.end(),
                   [](const korvoInfo& a, const korvoInfo& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> blanksIn(std::string_view recipe) {
  std::set<std::string> names;
  std::string name;
  for (std::size_t i = recipe.find("{{"); i != std::string_view::npos;
       i = recipe.find("{{", i + 1)) {
    if (std::size_t n = blankAt(recipe, i, &name); n > 0) {
      names.insert(name);
      // Together with the loop's +1, scanning resumes after the blank's "}}". A "{{" that is not a
      // blank moves on by one byte, so "{{{input.x}}" still finds the blank at the second brace.
      i += n - 1;
    }
  }
  return {names.begin(), names.end()};
}

std::string korvoNeeds(const schema::Workflow& wf) {
  std::set<std::string> needs;
  for (const schema::Task& t : wf.tasks) {
    // std::set removes repeats and sorts, so a task with http_request and an auth gives "a saved
    // key, internet".
    if (t.action_type == "gui_op") needs.insert("control of the screen");
    if (t.action_type == "ai_call") {
      // "Gemini " matches after trimming and lowering; any other target, including an empty one,
      // counts as local.
      const std::string target = base::ToLower(base::TrimSpace(t.target));
      needs.insert(target == "gemini" || target == "openrouter" ? "an online AI key"
                                                                : "an AI running on this PC");
    }
    if (t.action_type == "http_request" || t.action_type == "browser_op") needs.insert("internet");
    if (t.action_type == "run_script") needs.insert("a program on the allowed list");
    if (!base::TrimSpace(t.auth).empty()) needs.insert("a saved key");
  }
  if (needs.empty()) return "nothing extra";
  return base::Join({needs.begin(), needs.end()}, ", ");
}

std::expected<LoadedKorvo, std::string> loadKorvo(std::string_view name,
                                                  const std::string& recipes_dir) {
  std::string_view want = base::TrimSpace(name);
  // Only a lower-case ".json" suffix is removed before matching.
  if (want.ends_with(".json")) want.remove_suffix(5);
  if (want.empty()) return std::unexpected("which recipe? Give its name, as shown by list_recipes");
  std::vector<korvoInfo> found;
  // The whole listing is rebuilt for each lookup. Because names match without case, "Invoice" in
  // one folder and "invoice" in another are both found, and that counts as ambiguous.
  for (korvoInfo& info : listKorvos(recipes_dir)) {
    if (base::EqualFoldASCII(info.name, want)) found.push_back(std::move(info));
  }
  if (found.empty()) {
    return std::unexpected(base::Sprintf(
        "there is no saved recipe called %q. Use list_recipes to see the names", name));
  }
  if (found.size() > 1) {
    std::vector<std::string> folders;
    folders.reserve(found.size());
    for (const korvoInfo& info : found) folders.push_back(info.folder);
    return std::unexpected(
        base::Sprintf("%d saved recipes are called %q (in %s). Rename one so the name is unique",
                      found.size(), name, base::Join(folders, ", ")));
  }
  // korvoInfo holds no content, so the file is read again here by its path.
  auto bytes = sysutil::ReadWhole(found[0].path, kMaxRecipeBytes, /*no_follow=*/true);
  if (!bytes)
    return std::unexpected(base::Sprintf("cannot read the korvo: %v", bytes.error().message));
  return LoadedKorvo{.bytes = std::move(*bytes), .info = std::move(found[0])};
}

FilledBlanks fillBlanks(std::string_view recipe, const nlohmann::json& inputs) {
  FilledBlanks out;
  std::set<std::string> unfilled;
  std::string name;
  // copied marks how much of recipe is already in out.bytes. Only filled blanks cause a copy, so
  // unfilled blanks stay in the output as written.
  std::size_t copied = 0;
  for (std::size_t i = recipe.find("{{"); i != std::string_view::npos;
       i = recipe.find("{{", i + 1)) {
    const std::size_t n = blankAt(recipe, i, &name);
    if (n == 0) continue;
    const nlohmann::json* value = nullptr;
    if (inputs.is_object()) {
      if (auto it = inputs.find(name); it != inputs.end()) value = &*it;
    }
    if (value == nullptr) {
      unfilled.insert(name);
    } else {
      std::string text = blankText(*value);
      std::erase(text, '{');
      // After the removal, a value "{{input.x}}" is inserted as "input.x".
      std::erase(text, '}');
      std::string quoted = base::WriteJSON(nlohmann::json(text));
      out.bytes.append(recipe.substr(copied, i - copied));
      // Dropping the first and last byte of the quoted JSON string leaves its escaped inside: a
      // value say "hi" goes in as say \"hi\", and a line break as \n.
      out.bytes.append(quoted.substr(1, quoted.size() - 2));
      copied = i + n;
    }
    // The same skip as in blanksIn; it applies to unfilled blanks too, so their text is not
    // rescanned.
    i += n - 1;
  }
  // Appends the text after the last filled blank, or the whole recipe when nothing was filled.
  out.bytes.append(recipe.substr(copied));
  out.unfilled.assign(unfilled.begin(), unfilled.end());
  return out;
}

std::string safeJobFileName(std::string_view name) {
  const std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  for (char c : lower) {
    // Bytes outside these sets are dropped, including non-ASCII ones: "My Report-2.json" gives
    // "my_report_2_json", and runs such as "a  b" stay "a__b".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
               c == '-' || c == '.' || c == '/' || c == '_') {
      out.push_back('_');
    }
  }
  const std::size_t first = out.find_first_not_of('_');
  // An empty name, or one that is only underscores, gives "", which saveKorvo rejects.
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  // The cut comes after trimming, so a 60-byte result can end in "_".
  if (out.size() > 60) out.resize(60);
  return out;
}

std::string IndentRecipe(std::string_view recipe) {
  auto value = base::ParseOrderedJSON(recipe);
  if (!value) return std::string(recipe);
  return base::WriteJSON(*value, {.indent = 2, .escape_html = false});
}

bool InsideWithoutLinks(const std::string& root, const std::string& folder) {
  const fs::path r = sysutil::ToPath(root).lexically_normal();
  const fs::path f = sysutil::ToPath(folder).lexically_normal();
  auto ri = r.begin(), fi = f.begin();
  // Root's parts are walked in step with the folder's; a folder that is shorter or differs in any
  // part is outside. For root "/r" and folder "/r/personal", fi is left at "personal".
  for (; ri != r.end(); ++ri, ++fi) {
    if (ri->empty()) continue;  // the trailing "" of a root ending in "/"
    if (fi == f.end() || !samePathText(sysutil::FromPath(*ri), sysutil::FromPath(*fi))) {
      return false;
    }
  }
  // Only the parts below root are examined; root itself is not.
  fs::path walk = r;
  for (; fi != f.end(); ++fi) {
    if (fi->empty()) continue;
    const std::string part = sysutil::FromPath(*fi);
    if (part == ".." || part == ".") return false;
    walk /= *fi;
    auto kind = sysutil::LinkKind(sysutil::FromPath(walk));
    if (!kind) {
      if (kind.error() == sysutil::kErrNotFound) continue;  // created later, as a plain folder
      return false;
    }
    // A part that exists as anything other than kFolder makes the folder fail the check.
    if (*kind != sysutil::FileKind::kFolder) return false;
  }
  return true;
}

std::expected<std::string, std::string> saveKorvo(std::string_view name, std::string_view recipe,
                                                  bool replace, const std::string& recipes_dir) {
  // The safe name is used for both the conflict check and the file name: "!!!" becomes "" and is
  // refused.
  const std::string file = safeJobFileName(name);
  if (file.empty()) return std::unexpected("the recipe needs a name made of letters or numbers");
  auto wf = schema::ParseWorkflow(recipe);
  if (!wf) return std::unexpected(base::Sprintf("that is not a readable korvo: %v", wf.error()));
  if (Status st = wf->Prepare(); !st) {
    return std::unexpected(base::Sprintf("that recipe is not valid: %v", st.error()));
  }
  std::string bytes(recipe);
  // When Prepare healed something, the repairs are logged and the healed workflow is saved;
  // otherwise the caller's text is saved, re-indented later.
  if (!wf->Healed.empty()) {
    runtime::LogRepairs(wf->workflow_id, wf->Healed, "");
    bytes = schema::WriteWorkflow(*wf);
  }
  // This runs after Prepare, so the healed action types are the ones checked.
  for (const schema::Task& t : wf->tasks) {
    if (Status st = schema::ValidateActionType(t.action_type); !st) {
      return std::unexpected(base::Sprintf("step %q: %v", t.id, st.error()));
    }
  }
  const std::string root = dirOrDefault(recipes_dir);
  // The name is compared without case against every listed recipe. A match in a folder called
  // personal, at any depth, is passed over only with replace; a match in any other folder blocks
  // even with replace.
  for (const korvoInfo& info : listKorvos(root)) {
    if (!base::EqualFoldASCII(info.name, file)) continue;
    if (replace && info.folder == "personal") continue;
    if (info.folder == "personal") {
      return std::unexpected(base::Sprintf(
          "a recipe called %q is already saved. Pass replace=true to overwrite it, or choose another name",
          file));
    }
    return std::unexpected(base::Sprintf(
        "the name %q is already used by a ready-made recipe in the %q folder. Choose another name",
        file, info.folder));
  }
  return writePersonalRecipe(root, file, bytes);
}

std::string personalRecipePath(const std::string& root, std::string_view file) {
  return sysutil::FromPath(sysutil::ToPath(root) / "personal" / (std::string(file) + ".json"));
}

std::expected<std::string, std::string> writePersonalRecipe(const std::string& root,
                                                            std::string_view file,
                                                            std::string_view bytes) {
  const std::string folder = sysutil::FromPath(sysutil::ToPath(root) / "personal");
  // The folder is created before the link check, so InsideWithoutLinks sees it as it now exists.
  if (Status st = sysutil::MakeDirsWithMode(folder, 0755); !st) return std::unexpected(st.error());
  // A link in place of personal would carry the file to wherever it points.
  if (!InsideWithoutLinks(root, folder)) {
    return std::unexpected(
        base::Sprintf("cannot save into %q: it is a link, not a folder", folder));
  }
  std::string path = personalRecipePath(root, file);
  if (Status st = sysutil::ReplaceFileAtomic(path, IndentRecipe(bytes) + "\n", 0644); !st) {
    return std::unexpected(st.error());
  }
  return path;
}

}  // namespace korvo::recipes
