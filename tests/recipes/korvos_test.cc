/*
 * Tests the recipe helpers: turning a name into a file name, finding and filling `{{input.NAME}}`
 * blanks, summing up what a recipe needs, and listing, loading and saving recipe files under a
 * recipes folder. The Korvos fixture gives each file-based test an empty recipes folder inside a
 * sandbox. Its Write helper puts files there, and its Recipe and Step helpers build recipe JSON as
 * plain text. Save cases run in order and build on the files that earlier cases wrote.
 */
#include "recipes/korvos.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "schema/workflow.h"
#include "support/sandbox.h"

namespace korvo::recipes {
namespace {

namespace fs = std::filesystem;

// Recipe and Step join strings without escaping, so ids, descriptions and extras must not hold
// quotes or backslashes unless they are meant as JSON.
class Korvos : public test::FileSandbox {
 protected:
  void SetUp() override {
    FileSandbox::SetUp();
    // The recipes root sits at work/recipes, so sandbox_/outside is a sibling path that the link
    // tests use as somewhere outside the root.
    recipes_ = sandbox_ + "/work/recipes";
    fs::create_directories(recipes_);
  }
  void Write(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(recipes_) / rel;
    // Parent folders are made first, so rel may be nested, such as
    // "web/_drafts/x/also_hidden.json".
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the test goes on.
    std::ofstream(p, std::ios::binary) << content;
  }
  // The description field is always written, even when empty, and steps is a comma-joined run of
  // Step strings.
  static std::string Recipe(const std::string& id, const std::string& steps,
                            const std::string& description = "") {
    return R"({"workflow_id":")" + id + R"(","description":")" + description + R"(","tasks":[)" +
           steps + "]}";
  }
  // extra is pasted straight after the target field, so it must begin with a comma, as in
  // R"(,"trigger":...)".
  static std::string Step(const std::string& id, const std::string& action,
                          const std::string& extra = "") {
    return R"({"id":")" + id + R"(","action_type":")" + action + R"(","target":"x")" + extra + "}";
  }
  std::string recipes_;
};

// Letters are lowercased and other ASCII marks become underscores, and leading and trailing
// underscores are then trimmed. For example, "../../etc/passwd" becomes "______etc_passwd" and
// then "etc_passwd". Non-ASCII bytes are dropped outright: if they became underscores, "Ünïcode"
// would end up as "n__code" rather than "ncode". The result is cut to 60 characters.
TEST(SafeJobFileName, KeepsLettersDigitsAndUnderscores) {
  struct Case {
    std::string in;
    std::string want;
  } const cases[] = {
      {"Daily Bills!", "daily_bills"},
      {"  a-b.c/d_e  ", "a_b_c_d_e"},
      {"a  b", "a__b"},  // runs of underscores are not merged
      {"__x__", "x"},
      {"!!!", ""},
      {"Ünïcode", "ncode"},
      {"../../etc/passwd", "etc_passwd"},
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeJobFileName(c.in), c.want);
  }
}

// Only exact `input.` blanks with simple names count, and spaces inside the braces are allowed.
// The empty name and "d-e" are skipped, and "{{{input.c}}" still yields c from its inner braces.
// The result is distinct and sorted.
TEST(BlanksIn, DistinctSortedNames) {
  EXPECT_EQ(
      blanksIn(R"({{ input.b }} {{input.a}} {{input.a}} {{input.}} {{{input.c}} {{input.d-e}})"),
      (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(blanksIn("{{input_x}} {{ inputs.y }}").empty());
}

TEST(FillBlanks, WritesValuesAsEscapedText) {
  struct Case {
    const char* name;
    nlohmann::json value;
    const char* want;
  } const cases[] = {
      {"text", R"(He said "hi" {x})", R"(He said \"hi\" x)"},
      {"html", "<b>&", R"(\u003cb\u003e\u0026)"},
      {"path", "C:\\Dev", R"(C:\\Dev)"},
      {"int", 42, "42"},
      {"small", 0.00001, "1e-05"},
      {"large", 1e21, "1e+21"},
      {"plain", 2.5, "2.5"},
      {"yes", true, "true"},
      {"none", nullptr, R"(\u003cnil\u003e)"},  // <nil>, escaped like any text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The brackets around the blank show that nothing, not even quotes, is added around the value.
    FilledBlanks r = fillBlanks("[{{input.v}}]", {{"v", c.value}});
    EXPECT_EQ(r.bytes, std::string("[") + c.want + "]");
    EXPECT_TRUE(r.unfilled.empty());
  }
  // Unfilled blanks keep their original text, spacing included. Their names are reported once
  // each, in sorted order.
  FilledBlanks r = fillBlanks("{{input.z}} {{ input.a }} {{input.z}} {{input.b}}", {{"b", "B"}});
  EXPECT_EQ(r.bytes, "{{input.z}} {{ input.a }} {{input.z}} B");
  EXPECT_EQ(r.unfilled, (std::vector<std::string>{"a", "z"}));
  // A value that itself looks like a blank is not filled again.
  r = fillBlanks("{{input.a}}{{input.b}}", {{"a", "{{input.b}}"}, {"b", "2"}});
  // The braces of the value "{{input.b}}" are removed, leaving "input.b", so a single pass cannot
  // fill it again.
  EXPECT_EQ(r.bytes, "input.b2");
}

// The AI target is matched after trimming and regardless of case. The two-step case shows that
// needs are joined with ", ". Auth that is only spaces adds nothing for the script step.
TEST(KorvoNeeds, OneNeedPerKindOfStep) {
  struct Case {
    const char* steps;
    const char* want;
  } const cases[] = {
      {R"({"id":"a","action_type":"file_op","target":"x"})", "nothing extra"},
      {R"({"id":"a","action_type":"gui_op","target":"x"})", "control of the screen"},
      {R"({"id":"a","action_type":"ai_call","target":" Gemini "})", "an online AI key"},
      {R"({"id":"a","action_type":"ai_call","target":"ollama"})", "an AI running on this PC"},
      {R"({"id":"a","action_type":"http_request","target":"x","auth":"k"},{"id":"b","action_type":"browser_op","target":"x"})",
       "a saved key, internet"},
      {R"({"id":"a","action_type":"run_script","target":"x","auth":"  "})",
       "a program on the allowed list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    auto wf =
        schema::ParseWorkflow(std::string(R"({"workflow_id":"w","tasks":[)") + c.steps + "]}");
    // ASSERT ends this case if the inline recipe does not parse, so korvoNeeds only sees valid
    // workflows.
    ASSERT_TRUE(wf) << wf.error();
    EXPECT_EQ(korvoNeeds(*wf), c.want);
  }
}

// The listing recurses and skips any folder starting with an underscore, at any depth. It matches
// .json regardless of case, ignores JSON without a workflow and unreadable files, and follows no
// links. Each entry is named by its file stem, such as "Deep" and not "deep", and its folder is
// the parent folder's own name. Entries sort by bytes, so "Deep" comes before "daily". Blanks come
// from both the description and the payloads. Empty fields are left out.
TEST_F(Korvos, ListingWalksEveryFolderButUnderscoreOnes) {
  Write("personal/daily.json",
        Recipe("daily",
               Step("a", "file_op") + "," + Step("b", "http_request") + "," +
                   Step("c", "notify", R"(,"trigger":"schedule:0 8 * * * ")"),
               "Bills {{input.month}}"));
  Write("personal/sub/Deep.JSON",
        Recipe("deep", Step("a", "notify", R"(,"payload":{"m":"{{input.who}}"})")));
  Write("drops.json",
        Recipe("drops", Step("a", "file_op", R"(,"trigger":" Folder: /tmp/in | pdf")")));
  Write("late.json", Recipe("late", Step("a", "file_op") + "," +
                                        Step("b", "file_op", R"(,"trigger":"folder:/tmp/in")")));
  Write("_old/hidden.json", Recipe("hidden", Step("a", "file_op")));
  Write("web/_drafts/x/also_hidden.json", Recipe("h2", Step("a", "file_op")));
  Write("settings.json", R"({"theme":"dark"})");
  Write("broken.json", "not json at all");
  Write("notes.txt", Recipe("txt", Step("a", "file_op")));
  // The padding is 10 << 20 = 10 MiB of spaces before valid JSON, so only its size sets this file
  // apart.
  Write("big.json", std::string(10 << 20, ' ') + Recipe("big", Step("a", "file_op")));
  // A link to a recipe elsewhere is not opened.
  std::ofstream(sandbox_ + "/outside/secret.json") << Recipe("secret", Step("a", "file_op"));
  fs::create_symlink(sandbox_ + "/outside/secret.json", recipes_ + "/personal/link.json");
  fs::create_directory_symlink(sandbox_ + "/outside", recipes_ + "/linked_dir");

  std::vector<korvoInfo> list = listKorvos(recipes_);
  std::vector<std::string> json;
  for (const korvoInfo& k : list) json.push_back(WriteKorvoInfo(k));
  EXPECT_EQ(
      json,
      (std::vector<std::string>{
          R"({"name":"Deep","folder":"sub","blanks":["who"],"needs":"nothing extra"})",
          R"({"name":"daily","folder":"personal","description":"Bills {{input.month}}","blanks":["month"],"needs":"internet","runs_by_itself":"0 8 * * *"})",
          R"({"name":"drops","folder":"recipes","needs":"nothing extra","runs_by_itself":"for every new file in /tmp/in"})",
          R"({"name":"late","folder":"recipes","needs":"nothing extra"})",
      }));
  // list[1] is daily in the sorted order. Its path joins the root and the relative path with '/'.
  EXPECT_EQ(list[1].path, recipes_ + "/personal/daily.json");
}

// Names are trimmed, matched regardless of case and stripped of ".json". A name that is empty
// after this asks which recipe. A name found in several folders is refused, with the count and the
// folders in the message.
TEST_F(Korvos, LoadFindsByNameOrSaysWhy) {
  Write("personal/daily_bills.json", Recipe("daily", Step("a", "file_op")));
  Write("personal/report.json", Recipe("r1", Step("a", "file_op")));
  Write("web/report.json", Recipe("r2", Step("a", "file_op")));
  struct Case {
    const char* name;
    const char* error;  // nullptr: found
  } const cases[] = {
      {"daily_bills", nullptr},
      {" Daily_Bills.json ", nullptr},
      {"  ", "which recipe? Give its name, as shown by list_recipes"},
      {".json", "which recipe? Give its name, as shown by list_recipes"},
      {"nope", R"(there is no saved recipe called "nope". Use list_recipes to see the names)"},
      {"report",
       R"(2 saved recipes are called "report" (in personal, web). Rename one so the name is unique)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loadKorvo(c.name, recipes_);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->info.name, "daily_bills");
      EXPECT_NE(r->bytes.find("\"daily\""), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Saving turns the name into a file name and writes into personal. The JSON is re-printed with
// two-space indents and a final newline, and the file gets mode 0644. The same name then loads
// back.
TEST_F(Korvos, SaveWritesPersonalAndGuardsNames) {
  const std::string recipe = Recipe("bills", Step("a", "notify", R"(,"payload":{"message":"hi"})"));
  auto path = saveKorvo("Daily Bills!", recipe, false, recipes_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, recipes_ + "/personal/daily_bills.json");
  auto text = Slurp(*path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"workflow_id\": \"bills\""));
  EXPECT_TRUE(text->ends_with("}\n"));
  // Masking with perms::all compares only the permission bits, 0644 being octal rw-r--r--.
  EXPECT_EQ((fs::status(*path).permissions() & fs::perms::all), fs::perms(0644));
  ASSERT_TRUE(loadKorvo("Daily_Bills.json", recipes_));

  Write("web/fetch.json", Recipe("fetch", Step("a", "file_op")));
  struct Case {
    const char* name;
    std::string recipe;
    bool replace;
    const char* error;  // nullptr: saved
  } const cases[] = {
      {"daily bills", recipe, false,
       R"(a recipe called "daily_bills" is already saved. Pass replace=true to overwrite it, or choose another name)"},
      {"daily bills", recipe, true, nullptr},
      {"Fetch", recipe, true,
       R"(the name "fetch" is already used by a ready-made recipe in the "web" folder. Choose another name)"},
      {"?!", recipe, false, "the recipe needs a name made of letters or numbers"},
      {"x", "not json", false, nullptr},
      {"y", R"({"workflow_id":"y","tasks":[{"id":"a","action_type":"teleport","target":"x"}]})",
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = saveKorvo(c.name, c.recipe, c.replace, recipes_);
    // Only the prefixes of these errors are fixed, and the unknown action may be rejected at
    // either of two levels.
    if (std::string_view(c.name) == "x") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("that is not a readable korvo: ")) << r.error();
    } else if (std::string_view(c.name) == "y") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("that recipe is not valid: ") ||
                  r.error().starts_with("step \"a\": "))
          << r.error();
    } else if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(Korvos, SaveRefusesPersonalThatIsALink) {
  // personal is a link to a folder outside the root, so saving must fail and leave nothing behind
  // there.
  fs::create_directory_symlink(sandbox_ + "/outside", recipes_ + "/personal");
  auto r =
      saveKorvo("bills", Recipe("bills", Step("a", "notify", R"(,"payload":{"message":"hi"})")),
                false, recipes_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(sandbox_ + "/outside/bills.json"));
}

// Paths are compared whole part by part, so "/w/recipes2" is not inside "/w/recipes". A ".." is
// not resolved, so that case reads as outside, and a trailing slash on the root changes nothing.
TEST(InsideWithoutLinks, ComparesExactlyAndPartByPart) {
  struct Case {
    const char* root;
    const char* folder;
    bool want;
  } const cases[] = {
      {"/w/recipes", "/w/recipes", true},
      {"/w/recipes", "/w/recipes/personal/x", true},
      {"/w/recipes/", "/w/recipes/web", true},
      {"/w/recipes", "/w/recipes2", false},
      {"/w/recipes", "/w/Recipes/web", false},  // letter case counts on this system
      {"/w/recipes", "/w/recipes/../elsewhere", false},
      {"/w/recipes", "/w", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(InsideWithoutLinks(c.root, c.folder), c.want);
  }
}

}  // namespace
}  // namespace korvo::recipes
