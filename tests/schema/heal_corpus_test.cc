// Recipes written the way language models get them wrong, each with the recipe it heals to and
// the notes the person reads. `korvo validate` must print exactly those notes and accept the
// healed recipe.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "support/recipes.h"
#include "support/subprocess.h"

namespace korvo::schema {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// KORVO_SOURCE_DIR must be defined at compile time as the source tree's path, so the corpus is
// read from the tree rather than from wherever the test runs.
const fs::path kCorpus = fs::path(KORVO_SOURCE_DIR) / "tests/schema/heal_corpus";

// Every recipe of the corpus; a file added to the folder is added here too.
const char* const kRecipes[] = {
    "01_save_file_kind",
    "02_web_page_saved_not_fetched",
    "03_bitcoin_price_condition_code",
    "04_trigger_in_wrong_place",
    "05_read_and_save_in_one",
    "06_step_answer_unknown_names",
    "07_fetch_kind_alias",
    "08_llm_kind_and_ai_target",
    "09_document_field_total",
    "10_summarize_without_document",
    "11_curl_run_script",
    "12_gmail_checkpoint",
    "13_empty_ids_and_duplicates",
    "14_ids_with_spaces_and_next",
    "15_onedrive_desktop",
    "16_desktop_placeholder_variant",
    "17_file_exists_condition",
    "18_condition_on_own_answer",
    "19_multiline_condition",
    "20_condition_refers_to_nothing",
    "21_plain_text_condition",
    "22_loop_steps_under_actions",
    "23_file_step_with_steps",
    "24_loop_over_list_step",
    "25_read_web_address_file_op",
    "26_ai_target_is_a_file",
    "27_checkpoint_then_browser_placeholder",
    "28_pointless_move_after_save",
    "29_file_in_wrong_place",
    "30_no_file_named",
    "31_url_in_payload_web_step",
    "32_prev_output_field",
    "33_coingecko_eth_price",
    "34_firebase_address",
};

// Reads a case file whole and parses it. A parse failure marks the test failed and returns a null
// json, so the remaining cases still run.
json readCase(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v) << path;
  return v ? *v : json();
}

TEST(HealCorpus, EachRecipeHealsToItsExpectedRecipeAndNotes) {
  // KORVO_UPDATE_CORPUS=1 writes what healing gives into the files, to be read and judged
  // before it is committed.
  const bool update = std::getenv("KORVO_UPDATE_CORPUS") != nullptr;
  // Every entry in the folder is counted against kRecipes, so a case file left out of the list
  // fails here.
  EXPECT_EQ(std::distance(fs::directory_iterator(kCorpus), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(std::size(kRecipes)));
  for (const char* name : kRecipes) {
    SCOPED_TRACE(name);
    const fs::path path = kCorpus / (std::string(name) + ".json");
    json c = readCase(path);
    // Each case holds recipe, notes and healed. Only recipe is healed; the other two are what
    // healing must give.
    Workflow wf = test::ReadRecipe(c["recipe"].dump());
    const std::vector<std::string> notes = wf.Heal();
    // Update mode writes the current notes and steps into the file, indented by two spaces, and
    // skips every check for that case.
    if (update) {
      c["notes"] = notes;
      c["healed"] = test::StepsOf(wf);
      std::ofstream(path, std::ios::binary) << c.dump(2, ' ', false) << "\n";
      continue;
    }
    EXPECT_EQ(notes, c["notes"].get<std::vector<std::string>>());
    EXPECT_EQ(test::StepsOf(wf), c["healed"]) << test::StepsOf(wf).dump(2);
    // Beyond the exact match, healing the healed recipe must leave it unchanged, and validation
    // must accept it.
    test::ExpectHealedStays(wf);
    EXPECT_TRUE(wf.Validate());
  }
}

TEST(HealCorpus, TheExampleRecipesHealToThemselvesAfterOneHealing) {
  int seen = 0;
  for (const auto& e : fs::directory_iterator(fs::path(KORVO_SOURCE_DIR) / "examples")) {
    if (e.path().extension() != ".json") continue;
    SCOPED_TRACE(e.path().string());
    std::ifstream in(e.path(), std::ios::binary);
    Workflow wf = test::ReadRecipe(std::string((std::istreambuf_iterator<char>(in)), {}));
    (void)wf.Heal();
    test::ExpectHealedStays(wf);
    EXPECT_TRUE(wf.Validate());
    ++seen;
  }
  // Guards against an empty or missing examples folder letting the test pass without checking
  // anything.
  EXPECT_GT(seen, 0);
}

TEST(HealCorpus, ValidatePrintsTheNotesAndAcceptsEachRecipe) {
  // A folder named by process id keeps concurrent test runs from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("korvo_corpus_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* name : kRecipes) {
    SCOPED_TRACE(name);
    json c = readCase(kCorpus / (std::string(name) + ".json"));
    const fs::path file = dir / (std::string(name) + ".json");
    // The file holds the unhealed recipe, so the program heals it itself and must print the same
    // notes.
    std::ofstream(file, std::ios::binary) << c["recipe"].dump(2);

    // The healing notes the corpus expects, then the {{item}} warnings that validation adds.
    std::vector<std::string> notes = c["notes"].get<std::vector<std::string>>();
    // Healed here only for the task count and the {{item}} warnings, which the case file does not
    // hold.
    Workflow wf = test::ReadRecipe(c["recipe"].dump());
    (void)wf.Heal();
    for (std::string& n : wf.warnItemPlaceholders()) notes.push_back(std::move(n));
    std::string err;
    for (const std::string& n : notes) err += "repaired: " + n + "\n";

    // KORVO_PROJECT_DIR points the child process at a project folder inside the temporary one.
    auto r = test::RunProgram(test::KorvoBinary(), {"validate", file.string()},
                              {{"KORVO_PROJECT_DIR", (dir / "ws").string()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, err);
    // The count is of healed tasks, which can exceed the recipe's own when healing adds steps.
    EXPECT_EQ(r.out, base::Sprintf("✓ Workflow %q is valid (%d tasks)\n", wf.workflow_id,
                                   wf.tasks.size()));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvo::schema
