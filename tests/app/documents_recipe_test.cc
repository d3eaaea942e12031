// Recipes run by the real program: one reads a PDF, a Word file and a CSV file and writes what it
// found into a new file (the PDF is read by the program's own helper process); others file bills
// into workbooks, loop over a folder of PDFs, reshape JSON and start an allowed program.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "formats/xlsx.h"
#include "support/documents.h"
#include "support/subprocess.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

// One entry of a zip file, "" when it cannot be read.
std::string zipEntry(const std::string& path, const char* name) {
  // err receives libzip's error code, but it is not reported; any failure just gives "".
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return "";
  std::string out;
  zip_stat_t st;
  // zip_stat gives the entry's uncompressed size, which sizes the buffer. A short read clears it,
  // so the caller sees "" for every kind of failure.
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      out.resize(st.size);
      if (zip_fread(f, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives "".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DocumentsRecipe : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/korvo-docrecipe-" + std::to_string(::getpid()) + "-XXXXXX";
    // mkdtemp replaces XXXXXX with a unique suffix and creates the folder in place.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // canonical resolves any symlinks in the path, so paths built from root_ match what korvo
    // reports.
    root_ = fs::canonical(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_ / "inbox");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing when removal fails.
    fs::remove_all(root_, ec);
  }

  test::ProgramResult korvo(const std::vector<std::string>& args,
                            const std::string& program = test::KorvoBinary(),
                            std::map<std::string, std::string> extra = {}) {
    // HOME, the config folder, TMPDIR and the workspace all lie inside root_, so {{home_dir}} in
    // recipes resolves under the test folder.
    std::map<std::string, std::string> env = {{"HOME", home_.string()},
                                              {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                              {"TMPDIR", (root_ / "tmp").string()},
                                              {"KORVO_PROJECT_DIR", (root_ / "ws").string()}};
    // merge keeps existing keys, so extra can add variables but cannot replace these four.
    env.merge(extra);
    return test::RunProgram(program, args, env);
  }

  fs::path root_, home_;
};

TEST_F(DocumentsRecipe, ReadsAPDFAWordFileAndACSVAndWritesWhatItFound) {
  const fs::path inbox = home_ / "inbox";
  std::ofstream(inbox / "invoice.pdf", std::ios::binary)
      << test::TwoPagePDF(test::PDFTextContent("Invoice 2291 from Hart Energy"),
                          test::PDFTextContent("Total due 118.40 EUR"));
  test::WriteZip((inbox / "letter.docx").string(),
                 {{"word/document.xml",
                   test::WordXML("<w:p><w:r><w:t>Dear customer,</w:t></w:r></w:p>"
                                 "<w:p><w:r><w:t>please pay by 20 January.</w:t></w:r></w:p>")}});
  std::ofstream(inbox / "bills.csv", std::ios::binary)
      << "vendor,amount\nHart Energy,118.40\n\"Water, City\",31.05\n";
  // Stops here if building any input file failed fatally.
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  const fs::path recipe = root_ / "digest.json";
  // Each step's result is kept under its id, and the write step fills {{pdf}}, {{word}} and
  // {{bills}} from them.
  std::ofstream(recipe) << R"j({"workflow_id": "digest", "tasks": [
      {"id": "pdf", "action_type": "file_op", "target": "{{home_dir}}/inbox/invoice.pdf",
       "payload": {"operation": "read_document"}},
      {"id": "word", "action_type": "file_op", "target": "{{home_dir}}/inbox/letter.docx",
       "payload": {"operation": "read_document"}},
      {"id": "bills", "action_type": "file_op", "target": "{{home_dir}}/inbox/bills.csv",
       "payload": {"operation": "read_csv"}},
      {"id": "save", "action_type": "file_op", "target": "{{home_dir}}/digest/found.txt",
       "payload": {"operation": "write",
                   "content": "PDF:\n{{pdf}}\nWord:\n{{word}}\nBills: {{bills}}\n"}}]})j";

  auto r = korvo({"run", recipe.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(R"("success": true)"), std::string::npos) << r.out;

  const std::string found = slurp(home_ / "digest" / "found.txt");
  EXPECT_NE(found.find("Invoice 2291 from Hart Energy"), std::string::npos) << found;
  EXPECT_NE(found.find("Total due 118.40 EUR"), std::string::npos) << found;
  // The PDF's two pages come out in order.
  EXPECT_LT(found.find("Invoice 2291"), found.find("Total due")) << found;
  // The Word paragraphs are joined by a newline.
  EXPECT_NE(found.find("Dear customer,\nplease pay by 20 January."), std::string::npos) << found;
  // The CSV becomes a JSON array with one object per row, keyed by the header, with the keys in
  // sorted order. The quoted "Water, City" stays one field.
  EXPECT_NE(found.find("Bills: [{\"amount\":\"118.40\",\"vendor\":\"Hart Energy\"},"
                       "{\"amount\":\"31.05\",\"vendor\":\"Water, City\"}]\n"),
            std::string::npos)
      << found;
  // No placeholder is left unfilled in the written file.
  EXPECT_EQ(found.find("{{"), std::string::npos) << found;

  // The inputs are as they were.
  EXPECT_EQ(slurp(inbox / "bills.csv"),
            "vendor,amount\nHart Energy,118.40\n\"Water, City\",31.05\n");
}

// korvo reads PDFs with the helper program installed in its own folder; without a usable one
// there, the PDF is salvaged with the damaged-file note and the log says what went wrong.
TEST_F(DocumentsRecipe, ReadsPDFsWithTheHelperBesideTheProgram) {
  std::ofstream(home_ / "inbox" / "invoice.pdf", std::ios::binary)
      << test::TwoPagePDF(test::PDFTextContent("Invoice 2291 from Hart Energy"),
                          test::PDFTextContent("Total due 118.40 EUR"));
  const fs::path recipe = root_ / "pdf.json";
  std::ofstream(recipe) << R"j({"workflow_id": "pdf", "tasks": [
      {"id": "pdf", "action_type": "file_op", "target": "{{home_dir}}/inbox/invoice.pdf",
       "payload": {"operation": "read_document"}},
      {"id": "save", "action_type": "file_op", "target": "{{home_dir}}/found.txt",
       "payload": {"operation": "write", "content": "{{pdf}}"}}]})j";
  // The helper is looked up in the same folder as the tested binary.
  const fs::path helper = fs::path(test::KorvoBinary()).parent_path() / "korvo-pdf";
  ASSERT_TRUE(fs::is_regular_file(helper)) << helper;

  // Copies of korvo in folders of their own: one alone, one beside a helper that may not run.
  const fs::path alone = root_ / "alone" / "korvo";
  const fs::path blocked = root_ / "blocked" / "korvo";
  // Two copies of korvo, each in its own folder: one has no helper beside it, the other has a
  // helper it may only read.
  for (const fs::path& copy : {alone, blocked}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file(test::KorvoBinary(), copy);
  }
  fs::copy_file(helper, blocked.parent_path() / "korvo-pdf");
  // Read permission alone lets the file be seen but not executed.
  fs::permissions(blocked.parent_path() / "korvo-pdf", fs::perms::owner_read);

  const std::string damaged =
      "[Note: This PDF is damaged. The text below was recovered from it and may be incomplete or out of order.]\n\n";
  struct Case {
    std::string program;
    std::string want;  // the file the recipe wrote
    std::string log;   // in the log, "" for no failure at all
  } const cases[] = {
      {test::KorvoBinary(),
       "Invoice 2291 from Hart Energy\n\n--- Page 2 ---\n\nTotal due 118.40 EUR", ""},
      {alone.string(), damaged + "Invoice 2291 from Hart Energy\nTotal due 118.40 EUR",
       (alone.parent_path() / "korvo-pdf").string() + "\": No such file or directory"},
      {blocked.string(), damaged + "Invoice 2291 from Hart Energy\nTotal due 118.40 EUR",
       (blocked.parent_path() / "korvo-pdf").string() + "\": Permission denied"},
  };
  // With a working helper, the pages are split by a "--- Page 2 ---" marker. Without one, the
  // salvaged text carries the damaged note, and the pages are joined by a single newline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    fs::remove(home_ / "found.txt");
    auto r = korvo({"run", recipe.string()}, c.program);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(slurp(home_ / "found.txt"), c.want);
    if (c.log.empty()) {
      // With a working helper, stderr never mentions the pdf reader.
      EXPECT_EQ(r.err.find("pdf reader"), std::string::npos) << r.err;
    } else {
      // The log quotes the helper path it tried and gives the system's error.
      EXPECT_NE(r.err.find("docread: pdf reader process failed: could not start \"" + c.log),
                std::string::npos)
          << r.err;
    }
  }
}

// Three bills filed by a recipe into a workbook and a CSV file, then opened by an independent
// readers (openpyxl with Python's own CSV reader, and LibreOffice) that see dates as dates and
// totals as numbers.
TEST_F(DocumentsRecipe, FilesThreeBillsIntoAWorkbookAndACSVFile) {
  std::string steps;
  // The bills mix date formats ("March 5th, 2024", "25/12/2024", ISO) and total formats, and one
  // vendor begins with "=".
  const char* const bills[][3] = {{"Hart Energy - Invoice", "March 5th, 2024", "$1,234.50"},
                                  {"Water, City", "25/12/2024", "31.05"},
                                  {"=Tele Net", "2024-01-31", "12"}};
  // The same three bills go into the workbook and the CSV file. std::string(file).substr(6) is
  // "xlsx" or "csv", so the step ids add_0_xlsx through add_2_csv are all distinct.
  for (const char* file : {"bills.xlsx", "bills.csv"}) {
    for (int i = 0; i < 3; ++i) {
      steps += std::string(steps.empty() ? "" : ",") + R"j({"id": "add_)j" + std::to_string(i) +
               "_" + std::string(file).substr(6) + R"j(", "action_type": "file_op",
          "target": "{{home_dir}}/books/)j" +
               file + R"j(",
          "payload": {"operation": "add_row", "headers": ["Vendor", "Date", "Total"],
                      "values": [")j" +
               bills[i][0] + R"j(", ")j" + bills[i][1] + R"j(", ")j" + bills[i][2] +
               R"j("], "unique_by": ["Vendor", "Date"]}})j";
    }
  }
  const fs::path recipe = root_ / "bills.json";
  // The steps are joined with commas into one recipe with six tasks.
  std::ofstream(recipe) << R"j({"workflow_id": "bills", "tasks": [)j" + steps + "]}";
  auto r = korvo({"run", recipe.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const fs::path script = root_ / "look.py";
  // The script prints the sheet count, the frozen cell, the filter range and whether A1 is bold,
  // then each cell's Python type and value, then the CSV rows. utf-8-sig drops a byte-order mark
  // if one is there.
  std::ofstream(script) << R"py(import csv, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
print(len(wb.worksheets), ws.freeze_panes, ws.auto_filter.ref, ws["A1"].font.b)
for row in ws.iter_rows(min_row=1):
    print("|".join(f"{type(c.value).__name__}:{c.value}" for c in row))
with open(sys.argv[2], newline="", encoding="utf-8-sig") as f:
    for row in csv.reader(f):
        print("|".join(row))
)py";
  auto look = test::RunProgram("/usr/bin/python3",
                               {script.string(), (home_ / "books" / "bills.xlsx").string(),
                                (home_ / "books" / "bills.csv").string()},
                               {});
  ASSERT_EQ(look.exit_code, 0) << look.err;
  // The workbook has one sheet, rows frozen below the header, a filter over A1:C4 and a bold
  // header. All three dates are datetimes, "$1,234.50" is the float 1234.5 and "12" is an int. The
  // CSV also has ISO dates but keeps the totals as written, and writes the vendor with an
  // apostrophe before "=".
  EXPECT_EQ(look.out,
            "1 A2 A1:C4 True\n"
            "str:Vendor|str:Date|str:Total\n"
            "str:Hart Energy|datetime:2024-03-05 00:00:00|float:1234.5\n"
            "str:Water, City|datetime:2024-12-25 00:00:00|float:31.05\n"
            "str:=Tele Net|datetime:2024-01-31 00:00:00|int:12\n"
            "Vendor|Date|Total\n"
            "Hart Energy|2024-03-05|$1,234.50\n"
            "Water, City|2024-12-25|31.05\n"
            "'=Tele Net|2024-01-31|12\n");

  // LibreOffice opens the workbook too: converted to its own format, the cells keep their kinds.
  const fs::path converted = root_ / "lo";
  // A separate profile folder and HOME keep soffice away from any existing user profile. Headless
  // mode converts the workbook to the ods format.
  auto lo = test::RunProgram("/usr/bin/soffice",
                             {"-env:UserInstallation=file://" + (root_ / "lo-profile").string(),
                              "--headless", "--convert-to", "ods", "--outdir", converted.string(),
                              (home_ / "books" / "bills.xlsx").string()},
                             {{"HOME", root_.string()}});
  ASSERT_EQ(lo.exit_code, 0) << lo.out << lo.err;
  const std::string content = zipEntry((converted / "bills.ods").string(), "content.xml");
  std::string kinds;
  // Captures each cell's value type and, when present, its value or date-value attribute.
  static const std::regex kCell(
      R"re(office:value-type="([a-z]+)"(?: office:(?:date-)?value="([^"]*)")?)re");
  for (std::sregex_iterator it(content.begin(), content.end(), kCell), end; it != end; ++it) {
    kinds += (*it)[1].str() + ((*it)[2].matched ? "=" + (*it)[2].str() : "") + " ";
  }
  // The header cells are strings, the dates are dates and the totals are floats in every row.
  EXPECT_EQ(kinds,
            "string string string "
            "string date=2024-03-05 float=1234.5 "
            "string date=2024-12-25 float=31.05 "
            "string date=2024-01-31 float=12 ");
}

TEST_F(DocumentsRecipe, FilesOneRowPerPDFIntoAWorkbookAndShowsProgress) {
  const fs::path inbox = home_ / "inbox";
  // The names include an upper-case .PDF and a name that looks like a placeholder. notes.txt has
  // no pdf extension and is not matched.
  const char* const bills[][3] = {{"b-water.pdf", "Invoice 77 from City Water", "31.05"},
                                  {"a-energy.PDF", "Invoice 2291 from Hart Energy", "118.40"},
                                  {"{{env.HOME}}.pdf", "Invoice 5 from Tele Net", "12.00"}};
  for (const auto& b : bills) {
    std::ofstream(inbox / b[0], std::ios::binary)
        << test::TwoPagePDF(test::PDFTextContent(b[1]),
                            test::PDFTextContent(std::string("Total due ") + b[2] + " EUR"));
  }
  std::ofstream(inbox / "notes.txt") << "not a bill";
  const fs::path recipe = root_ / "file_bills.json";
  // In the regex_replace steps, (?s) lets . match newlines, so the whole text is replaced by the
  // single captured part.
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

  // readXLSX returns the header as row 0, so four rows means the header plus three bills.
  auto rows = formats::readXLSX((home_ / "books" / "bills.xlsx").string());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"File", "Vendor", "Total"}));
  EXPECT_EQ((*rows)[1][0], "a-energy.PDF");
  EXPECT_EQ((*rows)[1][1], "Hart Energy");
  EXPECT_EQ((*rows)[2][0], "b-water.pdf");
  EXPECT_EQ((*rows)[2][1], "City Water");
  // The file name stays a name: it is never filled in as a placeholder.
  EXPECT_EQ((*rows)[3][0], "{{env.HOME}}.pdf");
  EXPECT_EQ((*rows)[3][1], "Tele Net");
  // find accepts the total whether it is written as "118.4" or "118.40".
  EXPECT_NE((*rows)[1][2].find("118.4"), std::string::npos) << (*rows)[1][2];

  // A second run finds every bill filed already: nothing new, and the run still succeeds.
  auto second = korvo({"run", recipe.string()});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // unique_by File finds all three names already filed, so no rows are added and the output says
  // so.
  EXPECT_NE(second.out.find("nothing new: 3 already in the spreadsheet, 0 skipped"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.err.find("each: file 3 of 3 failed: {{env.HOME}}.pdf\n"), std::string::npos);
  auto again = formats::readXLSX((home_ / "books" / "bills.xlsx").string());
  ASSERT_TRUE(again);
  // The workbook still has the header plus three rows.
  EXPECT_EQ(again->size(), 4u);
}

TEST_F(DocumentsRecipe, ReshapesJSONAndRunsAnAllowedProgramWithoutSecrets) {
  const fs::path recipe = root_ / "reshape.json";
  // The first json_extract yields the nested object as text, and the second takes usd from it,
  // giving 81234.5.
  std::ofstream(recipe) << R"j({"workflow_id": "reshape", "tasks": [
      {"id": "price", "action_type": "transform",
       "payload": {"operation": "json_extract", "field": "bitcoin",
                   "data": "{\"bitcoin\": {\"usd\": 81234.5, \"eur\": 75000}}"}},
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
  auto refused = korvo({"run", recipe.string()}, test::KorvoBinary(), secrets);
  // Without a list of allowed programs, run_script is refused and the run exits 1.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find(R"(run_script: \"sh\" is not on your list of programs)"),
            std::string::npos)
      << refused.out;

  std::map<std::string, std::string> allowed = secrets;
  // The list is comma-separated with spaces around entries ignored. Listing "/bin/sh" is enough
  // for the target "sh" to run.
  allowed["KORVO_SCRIPT_WHITELIST"] = " echo, /bin/sh ";
  auto r = korvo({"run", recipe.string()}, test::KorvoBinary(), allowed);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // "none|none" shows that the script did not receive KORVO_SECRETS_PASSPHRASE or OPENAI_API_KEY,
  // even though both were set in korvo's environment.
  EXPECT_EQ(slurp(home_ / "out" / "price.txt"), "BTC at 81234.5 USD|none|none");

  allowed["KORVO_SAFE_MODE"] = "TRUE";  // only the exact lower-case word turns it on
  EXPECT_EQ(korvo({"run", recipe.string()}, test::KorvoBinary(), allowed).exit_code, 0);
  // " true " does turn safe mode on, so spaces around the word are ignored while its case is not.
  allowed["KORVO_SAFE_MODE"] = " true ";
  auto safe = korvo({"run", recipe.string()}, test::KorvoBinary(), allowed);
  EXPECT_EQ(safe.exit_code, 1);
  EXPECT_NE(safe.out.find("run_script: disabled — KORVO_SAFE_MODE is on."), std::string::npos);
}

}  // namespace
}  // namespace korvo::app
