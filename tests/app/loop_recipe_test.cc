// Recipes run by the real program that loop over a folder of PDFs into a workbook, reshape JSON,
// and start an allowed program.
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "formats/xlsx.h"
#include "support/documents.h"
#include "support/subprocess.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. If the file cannot be opened, the stream yields nothing and the
// result is an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh root under /tmp, named with the pid plus a random suffix from mkdtemp.
// The inbox under home_ is created up front.
class LoopRecipe : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/korvo-looprecipe-" + std::to_string(::getpid()) + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_ / "inbox");
  }
  // The error_code overload keeps a failed cleanup from throwing in TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the real binary with HOME, the config folder, TMPDIR and the project folder all inside
  // root_, so nothing outside the sandbox is read or written.
  test::ProgramResult korvo(const std::vector<std::string>& args,
                            std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", home_.string()},
                                              {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                              {"TMPDIR", (root_ / "tmp").string()},
                                              {"KORVO_PROJECT_DIR", (root_ / "ws").string()}};
    // std::map::merge moves only keys the map does not already have. So extra can add variables,
    // such as the secrets or the whitelist, but cannot replace the four set above.
    env.merge(extra);
    return test::RunProgram(test::KorvoBinary(), args, env);
  }

  fs::path root_, home_;
};

TEST_F(LoopRecipe, FilesOneRowPerPDFIntoAWorkbookAndShowsProgress) {
  const fs::path inbox = home_ / "inbox";
  // The names are out of order, one has an upper-case ".PDF", and the third is written in
  // placeholder syntax. Each column is {file name, first-page text, amount}.
  const char* const bills[][3] = {{"b-water.pdf", "Invoice 77 from City Water", "31.05"},
                                  {"a-energy.PDF", "Invoice 2291 from Hart Energy", "118.40"},
                                  {"{{env.HOME}}.pdf", "Invoice 5 from Tele Net", "12.00"}};
  for (const auto& b : bills) {
    std::ofstream(inbox / b[0], std::ios::binary)
        << test::TwoPagePDF(test::PDFTextContent(b[1]),
                            test::PDFTextContent(std::string("Total due ") + b[2] + " EUR"));
  }
  // notes.txt does not match "pdf", so the loop counts 3 files, not 4.
  std::ofstream(inbox / "notes.txt") << "not a bill";
  const fs::path recipe = root_ / "file_bills.json";
  // For each PDF in the inbox, the loop reads its text, pulls the amount after "Total due" and the
  // name after "from" with regexes, and adds one row to books/bills.xlsx. unique_by ["File"] keys
  // the rows on the file name. The vendor pattern stops at the first line break, e.g. "Invoice 77
  // from City Water" followed by a newline gives "City Water".
  std::ofstream(recipe) << R"j({"workflow_id": "file_bills", "tasks": [
      {"id": "each", "action_type": "for_each", "target": "{{home_dir}}/inbox",
       "payload": {"match": "pdf", "steps": [
         {"id": "read", "action_type": "file_op", "target": "{{item_path}}",
          "payload": {"operation": "read_document"}, "output": {"store_as": "text"}},
         {"id": "total", "action_type": "transform",
          "payload": {"operation": "regex_replace", "data": "{{text}}",
                      "pattern": "(?s).*Total due ([0-9.]+).*", "replacement": "$1"}},
         {"id": "from", "action_type": "transform",
          "payload": {"operation": "regex_replace", "data": "{{text}}",
                      "pattern": "(?s).*from ([A-Za-z ]+?)\\s*\\n.*", "replacement": "${1}"}},
         {"id": "file", "action_type": "file_op", "target": "{{home_dir}}/books/bills.xlsx",
          "payload": {"operation": "add_row", "headers": ["File", "Vendor", "Total"],
                      "values": ["{{item_name}}", "{{from}}", "{{total}}"],
                      "unique_by": ["File"]}}]}}]})j";

  auto first = korvo({"run", recipe.string()});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // Standard error is not a terminal here: one plain line per finished file.
  EXPECT_NE(first.err.find("each: file 1 of 3 done: a-energy.PDF\n"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("each: file 2 of 3 done: b-water.pdf\n"), std::string::npos);
  EXPECT_NE(first.err.find("each: file 3 of 3 done: {{env.HOME}}.pdf\n"), std::string::npos);

  auto rows = formats::readXLSX((home_ / "books" / "bills.xlsx").string());
  ASSERT_TRUE(rows) << rows.error();
  // Four rows: the header plus one per PDF.
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"File", "Vendor", "Total"}));
  EXPECT_EQ((*rows)[1][0], "a-energy.PDF");
  EXPECT_EQ((*rows)[1][1], "Hart Energy");
  EXPECT_EQ((*rows)[2][0], "b-water.pdf");
  EXPECT_EQ((*rows)[2][1], "City Water");
  // The file name stays a name: it is never filled in as a placeholder.
  EXPECT_EQ((*rows)[3][0], "{{env.HOME}}.pdf");
  EXPECT_EQ((*rows)[3][1], "Tele Net");
  // A substring check, because the number can be stored without its trailing zero.
  EXPECT_NE((*rows)[1][2].find("118.4"), std::string::npos) << (*rows)[1][2];

  // A second run finds every bill filed already: nothing new, and the run still succeeds.
  auto second = korvo({"run", recipe.string()});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // Every File value is already in the sheet, so the second run adds no rows and still exits 0.
  EXPECT_NE(second.out.find("nothing new: 3 already in the spreadsheet, 0 skipped"),
            std::string::npos)
      << second.out;
  // On this second run, the progress line for the third file reads "failed", yet the run's exit
  // code is 0 and the sheet stays at four rows.
  EXPECT_NE(second.err.find("each: file 3 of 3 failed: {{env.HOME}}.pdf\n"), std::string::npos);
  auto again = formats::readXLSX((home_ / "books" / "bills.xlsx").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
}

TEST_F(LoopRecipe, ReshapesJSONAndRunsAnAllowedProgramWithoutSecrets) {
  const fs::path recipe = root_ / "reshape.json";
  // "price" extracts the bitcoin object and "usd" the number 81234.5 from it. "line" builds "BTC
  // at 81234.5 USD", and sh echoes that line followed by two environment variables, each
  // defaulting to "none". "save" writes the output to a file.
  std::ofstream(recipe) << R"j({"workflow_id": "reshape", "tasks": [
      {"id": "price", "action_type": "transform",
       "payload": {"operation": "json_extract", "field": "bitcoin",
                   "data": "{\"bitcoin\": {\"usd\": 81234.5}}"}},
      {"id": "usd", "action_type": "transform",
       "payload": {"operation": "json_extract", "field": "usd", "data": "{{price}}"}},
      {"id": "line", "action_type": "transform",
       "payload": {"operation": "template", "template": "BTC at {{usd}} USD"}},
      {"id": "show", "action_type": "run_script", "target": "sh",
       "payload": {"args": ["-c", "echo \"$1|${KORVO_SECRETS_PASSPHRASE:-none}|${OPENAI_API_KEY:-none}\"", "sh", "{{line}}"]}},
      {"id": "save", "action_type": "file_op", "target": "{{home_dir}}/out/price.txt",
       "payload": {"operation": "write", "content": "{{show}}"}}]})j";
  const std::map<std::string, std::string> secrets = {{"KORVO_SECRETS_PASSPHRASE", "hunter2"},
                                                      {"OPENAI_API_KEY", "sk-123"}};
  // With no whitelist set, the run_script step is refused and the run exits 1.
  auto refused = korvo({"run", recipe.string()}, secrets);
  EXPECT_EQ(refused.exit_code, 1);
  // The expected text keeps backslash-escaped quotes, the form in which the refusal appears on
  // standard output.
  EXPECT_NE(refused.out.find(R"(run_script: \"sh\" is not on your list of programs)"),
            std::string::npos)
      << refused.out;

  std::map<std::string, std::string> allowed = secrets;
  // The entries have spaces around them, and the list names "/bin/sh" while the target is "sh".
  // The run still succeeds, so the entries are trimmed and "sh" is accepted through "/bin/sh".
  allowed["KORVO_SCRIPT_WHITELIST"] = " echo, /bin/sh ";
  auto r = korvo({"run", recipe.string()}, allowed);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Both variables print "none": they were set for korvo but did not reach the script's
  // environment.
  EXPECT_EQ(slurp(home_ / "out" / "price.txt"), "BTC at 81234.5 USD|none|none");

  allowed["KORVO_SAFE_MODE"] = "TRUE";  // only the exact lower-case word turns it on
  EXPECT_EQ(korvo({"run", recipe.string()}, allowed).exit_code, 0);
  allowed["KORVO_SAFE_MODE"] = " true ";
  // " true " with spaces does turn safe mode on, so the value is trimmed before it is compared.
  auto safe = korvo({"run", recipe.string()}, allowed);
  EXPECT_EQ(safe.exit_code, 1);
  EXPECT_NE(safe.out.find("run_script: disabled — KORVO_SAFE_MODE is on."), std::string::npos);
}

}  // namespace
}  // namespace korvo::app
