/*
 * Exercises recipe import against a real folder: importRecipeFiles writes submitted recipes under
 * recipes_, nextCopyPath picks a free numbered name, and SaveRoute and ImportRoute wrap both as
 * request handlers that answer with a status and a JSON body. Each test builds on FileSandbox,
 * whose SetUp must run before recipes_ can be derived from sandbox_. A refused file is reported
 * per file in `failed` while the call-wide `error` stays empty. The route test compares whole
 * compact answers, so key order and which keys appear are part of what is checked.
 */
#include "recipes/recipe_import.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace korvo::recipes {
namespace {

namespace fs = std::filesystem;

// One valid recipe, reused as the content of every import and as the body of the save requests.
const nlohmann::json kRecipe = nlohmann::json::parse(
    R"({"workflow_id":"report","tasks":[{"id":"a","action_type":"notify","target":"stdout","payload":{"message":"hi"}}]})");

class RecipeImport : public test::FileSandbox {
 protected:
  void SetUp() override {
    // The base SetUp runs first because sandbox_ is only set once it has run.
    FileSandbox::SetUp();
    recipes_ = sandbox_ + "/work/recipes";
    // Creates work/recipes with any missing parents, so imports start from an existing, empty
    // folder.
    fs::create_directories(recipes_);
  }
  std::string recipes_;
};

TEST_F(RecipeImport, FoldersStayInsideTheRecipesFolder) {
  fs::create_directories(sandbox_ + "/work/recipes2");
  fs::create_directory_symlink(sandbox_ + "/outside", recipes_ + "/linked");
  // Backslashes count as separators ("web\\deep" becomes web/deep), and leading or trailing
  // slashes and "." parts are dropped. "..", a doubled leading slash, a drive letter and a path
  // through the link are refused, and an empty path falls back to "personal".
  struct Case {
    const char* relative_path;
    const char* written;  // below recipes_, or nullptr when refused
  } const cases[] = {
      {"", "personal/report.json"},
      {"web", "web/report.json"},
      {"/web/", "web/report.json"},
      {"web\\deep", "web/deep/report.json"},
      {"./alerts/./", "alerts/report.json"},
      {"..\\..\\elsewhere", nullptr},
      {"../recipes2", nullptr},
      {"web/../../recipes2", nullptr},
      {"web/..", nullptr},  // any ".." part is refused, even one that stays inside
      {"//etc", nullptr},
      {"C:/Windows", nullptr},
      {"linked", nullptr},
      {"linked/deeper", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative_path);
    // Mode "replace" lets the "web" and "/web/" rows, which both target web/report.json, overwrite
    // rather than clash, so each still counts one addition.
    recipeImportResult r = importRecipeFiles({{.name = "report",
                                               .relative_path = c.relative_path,
                                               .content = kRecipe,
                                               .mode = "replace"}},
                                             recipes_);
    // A refused folder is a per-file failure, not a call-wide error, so this holds for every row.
    EXPECT_TRUE(r.error.empty()) << r.error;
    if (c.written != nullptr) {
      EXPECT_EQ(r.added, 1);
      // The saved path is recipes_, a forward slash and the cleaned relative part, for example
      // "web\\deep" gives recipes_/web/deep/report.json.
      EXPECT_EQ(r.saved, std::vector<std::string>{recipes_ + "/" + c.written});
      EXPECT_TRUE(fs::exists(recipes_ + "/" + c.written));
    } else {
      EXPECT_EQ(r.added, 0);
      // The failure starts with the file name with ".json" added, followed by the reason.
      EXPECT_EQ(r.failed, std::vector<std::string>{"report.json: that folder is not allowed"});
    }
  }
  // Checked only after every row has run, so any escape by any row is caught.
  EXPECT_TRUE(fs::is_empty(sandbox_ + "/outside"));
  EXPECT_TRUE(fs::is_empty(sandbox_ + "/work/recipes2"));
}

TEST_F(RecipeImport, ModesDecideOverExistingFiles) {
  // Every import goes to the "web" folder, so all calls below compete for the same file names.
  auto import = [&](const char* name, const char* mode) {
    return importRecipeFiles(
        {{.name = name, .relative_path = "web", .content = kRecipe, .mode = mode}}, recipes_);
  };
  // An empty mode on a name that is still free simply writes the file.
  ASSERT_EQ(import("report.json", "").added, 1);
  // The mode is trimmed and matched without case, so " Keep_Both " acts as keep_both and writes
  // report_2.json beside the existing file.
  recipeImportResult r = import("report.json", " Keep_Both ");
  EXPECT_EQ(r.saved, std::vector<std::string>{recipes_ + "/web/report_2.json"});
  // report_2.json now exists, so the next copy counts up to report_3.json.
  r = import("report.json", "keep_both");
  EXPECT_EQ(r.saved, std::vector<std::string>{recipes_ + "/web/report_3.json"});
  r = import("REPORT.JSON", "skip");  // another name on a case-sensitive system: written
  EXPECT_EQ(r.added, 1);
  // A name without an extension gets ".json", so "report" clashes with report.json and skip counts
  // it as skipped without writing.
  r = import("report", "skip");
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.added, 0);
  // "merge" is not accepted once the file exists; the message names the three modes that are.
  r = import("report", "merge");
  EXPECT_EQ(r.failed, std::vector<std::string>{
                          "report.json: already exists (pick keep_both, replace, or skip)"});
  // A name of only spaces counts as no name, and the failure then carries no file prefix.
  r = import("  ", "");
  EXPECT_EQ(r.failed, std::vector<std::string>{"a file had no name"});
  // Content with no workflow_id and an empty task list is refused; only the "bad.json: " prefix is
  // checked, because the reason after it comes from validation.
  r = importRecipeFiles({{.name = "bad", .content = nlohmann::json::parse(R"({"tasks":[]})")}},
                        recipes_);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_TRUE(r.failed[0].starts_with("bad.json: ")) << r.failed[0];
  // A name with folders in it lands by its base name only.
  r = importRecipeFiles({{.name = "../../evil.json", .content = kRecipe}}, recipes_);
  // No relative_path is given, so the base name goes to the default "personal" folder.
  EXPECT_EQ(r.saved, std::vector<std::string>{recipes_ + "/personal/evil.json"});
}

// Numbering starts at _2 and does not need the base file itself to exist.
TEST_F(RecipeImport, NextCopyPathCountsUp) {
  const std::string base = recipes_ + "/r.json";
  EXPECT_EQ(nextCopyPath(base), recipes_ + "/r_2.json");
  // Taking r_2.json makes nextCopyPath move on to the next free number.
  std::ofstream(recipes_ + "/r_2.json") << "x";
  EXPECT_EQ(nextCopyPath(base), recipes_ + "/r_3.json");
  // Only a lowercase ".json" counts as the extension; "notes.JSON" is kept whole and gets
  // "_2.json" appended.
  EXPECT_EQ(nextCopyPath(recipes_ + "/notes.JSON"), recipes_ + "/notes.JSON_2.json");
}

TEST_F(RecipeImport, RoutesAnswerLikeTheDashboardExpects) {
  // The rows run in order against the same folder: the plain save creates personal/report.json, so
  // the copy_as row after it gets report_2.json. Non-POST methods get 405 from either route.
  struct Case {
    bool save;
    const char* method;
    std::string body;
    int status;
    std::string want;  // the answer body, compact
  } const cases[] = {
      {false, "GET", "", 405, R"({"error":"POST only"})"},
      {true, "PUT", "", 405, R"({"error":"POST only"})"},
      {false, "POST", "not json", 400, R"({"error":"send one or more recipe files"})"},
      {false, "POST", R"({"files":[]})", 400, R"({"error":"send one or more recipe files"})"},
      {true, "POST", R"({"name":"x"})", 400, R"({"error":"a recipe is required"})"},
      {false, "POST",
       R"({"files":[{"name":"a","content":)" + kRecipe.dump() +
           R"(},{"name":"b","relative_path":"../x","content":{}}]})",
       200,
       R"({"added":1,"failed":["b.json: that folder is not allowed"],"saved":[")" + recipes_ +
           R"(/personal/a.json"],"skipped":0})"},
      {true, "POST", R"({"recipe":)" + kRecipe.dump() + "}", 200,
       R"({"added":1,"saved":[")" + recipes_ + R"(/personal/report.json"],"skipped":0})"},
      {true, "POST", R"({"recipe":)" + kRecipe.dump() + R"(,"copy_as":true})", 200,
       R"({"added":1,"saved":[")" + recipes_ + R"(/personal/report_2.json"],"skipped":0})"},
      {true, "POST", R"({"name":"z","relative_path":"..","recipe":)" + kRecipe.dump() + "}", 400,
       R"({"error":"z.json: that folder is not allowed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // save picks the single-recipe route (body keys recipe, name, relative_path, copy_as);
    // otherwise the batch route with a files array.
    RouteAnswer a =
        c.save ? SaveRoute(c.method, c.body, recipes_) : ImportRoute(c.method, c.body, recipes_);
    EXPECT_EQ(a.status, c.status);
    // dump() is compact, and nlohmann::json keeps object keys sorted by default, so each expected
    // body lists its keys alphabetically.
    EXPECT_EQ(a.body.dump(), c.want);
  }
}

}  // namespace
}  // namespace korvo::recipes
