/*
 * Tests the drop-folder sheet builder. The name cleaners safeSheetName, safeDroppedName and slug
 * are checked, along with uniquePath, which picks a free file name. dropSheetKorvo turns a folder,
 * column names, a document kind and a sheet name into a recipe or an error sentence.
 * claimDropFolderName keeps a second folder from taking a workflow id already saved for another
 * one, and sheetTemplate turns a plain request into a for_each recipe. The fixture tests work in a
 * FileSandbox, using P() for paths and Put() to create files there, and every built recipe must
 * pass schema::ParseWorkflow and Prepare.
 */
#include "authoring/drop_sheet.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "recipes/korvos.h"
#include "schema/workflow.h"
#include "support/sandbox.h"

namespace korvo::authoring {
namespace {

using nlohmann::json;

// Each row gives an input, the sheet name expected from safeSheetName and the dropped name
// expected from safeDroppedName. The rows show that .xlsx is appended unless the name already ends
// in .xlsx (in any case, then lowered) or .csv (kept as written). Only the part after the last
// slash or backslash survives, characters such as : * ? become _, outer blanks and dots are
// trimmed, and blank input falls back to drop_folder_sheet.xlsx.
TEST(DropSheetNames, AreSafe) {
  struct Case {
    const char* in;
    const char* sheet;    // safeSheetName
    const char* dropped;  // safeDroppedName
  } const cases[] = {
      {"Bills", "Bills.xlsx", "Bills"},
      {"Bills.xlsx", "Bills.xlsx", "Bills.xlsx"},
      {"Bills.XLSX", "Bills.xlsx", "Bills.XLSX"},
      {"costs.csv", "costs.csv", "costs.csv"},
      {"costs.CSV", "costs.CSV", "costs.CSV"},
      {"", "drop_folder_sheet.xlsx", nullptr},
      {"  ", "drop_folder_sheet.xlsx", nullptr},
      {"a:b*c?.pdf", "a_b_c_.pdf.xlsx", "a_b_c_.pdf"},
      {"C:\\Users\\me\\report.pdf", "report.pdf.xlsx", "report.pdf"},
      {"../../etc/passwd", "passwd.xlsx", "passwd"},
      {" ..hidden. ", "hidden.xlsx", "hidden"},
      {"Tom's (new) & old-1.docx", "Tom's (new) & old-1.docx.xlsx", "Tom's (new) & old-1.docx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeSheetName(c.in), c.sheet);
    // A null dropped field means the row only checks the sheet name, as for the blank inputs.
    if (c.dropped != nullptr) EXPECT_EQ(safeDroppedName(c.in), c.dropped);
  }
  // A name made only of replaced characters still starts with _, while a name that is only dots
  // falls back to a dropped_ prefix.
  EXPECT_TRUE(safeDroppedName("***").starts_with("_")) << safeDroppedName("***");
  EXPECT_TRUE(safeDroppedName("..").starts_with("dropped_"));
  // A name longer than a file name may be is cut, keeping its type.
  const std::string longName = safeDroppedName(std::string(400, 'x') + ".pdf");
  EXPECT_EQ(longName.size(), 255u);
  EXPECT_TRUE(longName.ends_with(".pdf"));
  // The outer blanks leave nothing, the letters are lowered, and the blank and # between Number
  // and 2 turn into a single underscore.
  EXPECT_EQ(slug("  Invoice Number #2 "), "invoice_number_2");
}

// Each test gets its own sandbox; sandbox_, P() and Put() come from FileSandbox.
class DropSheetTest : public test::FileSandbox {};

// uniquePath returns the path unchanged when nothing exists there. Otherwise it inserts " (n)"
// before the extension, starting at 2 and skipping numbers already taken. A name without an
// extension gets the suffix at its end.
TEST_F(DropSheetTest, UniquePathCountsFromTwo) {
  EXPECT_EQ(uniquePath(P("report.pdf")), P("report.pdf"));
  Put("report.pdf", "x");
  EXPECT_EQ(uniquePath(P("report.pdf")), P("report (2).pdf"));
  Put("report (2).pdf", "x");
  EXPECT_EQ(uniquePath(P("report.pdf")), P("report (3).pdf"));
  Put("noext", "x");
  EXPECT_EQ(uniquePath(P("noext")), P("noext (2)"));
}

// The rows show the refusals, each with its exact sentence. A blank or quotes-only folder is
// refused, and so is a folder that does not exist. At least one column must survive cleaning, and
// a blank or # alone does not count. 21 columns are refused while 20 pass, and a template needs no
// folder at all.
TEST_F(DropSheetTest, BuildsTheRecipeOrSaysWhy) {
  // Bills must exist on disk for the rows that are expected to pass the folder check.
  std::filesystem::create_directories(P("Bills"));
  std::vector<std::string> many;
  // c0 through c20 are 21 distinct names, one over the limit; the 20-column row drops the last of
  // them.
  for (int i = 0; i < 21; ++i) many.push_back("c" + std::to_string(i));
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> columns;
    bool template_only;
    std::string error;  // empty: built
  } const cases[] = {
      {"no folder", "", {"Vendor"}, false, "choose the folder first"},
      {"quotes only", " \"\" ", {"Vendor"}, false, "choose the folder first"},
      {"a folder that is not there",
       P("Nope"),
       {"Vendor"},
       false,
       "that folder is not there: " + P("Nope")},
      {"no columns",
       P("Bills"),
       {" ", "#"},
       false,
       "name at least one column, for example Vendor, Date, Total"},
      {"21 columns", P("Bills"), many, false, "20 columns at most"},
      {"20 columns", P("Bills"), std::vector<std::string>(many.begin(), many.end() - 1), false, ""},
      {"a template needs no folder", "", {"Vendor"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = dropSheetKorvo(c.folder, c.columns, "", "", c.template_only);
    if (!c.error.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
    } else {
      EXPECT_TRUE(made) << made.error();
    }
  }
  // A folder outside the allowed places gets the path check's own sentence.
  auto outside = dropSheetKorvo(sandbox_ + "/outside", {"Vendor"}, "", "", false);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("file_op: ")) << outside.error();

  // The folder is wrapped in double quotes and has a trailing slash, and the columns hold a repeat
  // that differs only in case and a blank. The checks below show the quotes and slash gone from
  // the trigger, vendor dropped as a repeat of Vendor, the blank dropped, and File appended as the
  // last header, filled from item_name.
  auto made = dropSheetKorvo("\"" + P("Bills") + "/\"",
                             {"Vendor", "vendor", " ", "Invoice number", "Date", "Total", "Notes"},
                             "Bill or Invoice", "", false);
  ASSERT_TRUE(made) << made.error();
  // With an empty sheet name the sheet is drop_folder_sheet.xlsx. The id is drop_folder_ plus the
  // sheet name without its extension, so here drop_folder_drop_folder_sheet.
  EXPECT_EQ(made->workflow_id, "drop_folder_drop_folder_sheet");
  EXPECT_EQ(made->sheet, "drop_folder_sheet.xlsx");
  const auto& r = made->recipe;
  // Task 0 watches the folder: folder:, the cleaned path, a bar, then the accepted extensions.
  EXPECT_EQ(r["tasks"][0]["trigger"], "folder:" + P("Bills") + "|.pdf,.docx,.txt,.md,.csv");
  // Task 2 appends a row, taking each value from the {{fields.<slug>}} of its column. Here
  // unique_by holds the first two columns; in the one-column call below it holds that column
  // alone.
  const auto& add = r["tasks"][2]["payload"];
  EXPECT_EQ(add["headers"], json({"Vendor", "Invoice number", "Date", "Total", "Notes", "File"}));
  EXPECT_EQ(add["values"],
            json({"{{fields.vendor}}", "{{fields.invoice_number}}", "{{fields.date}}",
                  "{{fields.total}}", "{{fields.notes}}", "{{item_name}}"}));
  EXPECT_EQ(add["unique_by"], json({"Vendor", "Invoice number"}));
  EXPECT_EQ(r["tasks"][2]["target"], "{{desktop_dir}}/drop_folder_sheet.xlsx");
  // The task 1 prompt must ask for a JSON answer with a yes/no matches key plus one key per column
  // slug. It must also spell out the kind Bill or Invoice as bill, invoice, statement or receipt.
  const std::string prompt = r["tasks"][1]["payload"]["prompt"];
  EXPECT_NE(prompt.find(R"({"matches":"yes or no","vendor":"...","invoice_number":"...",)"),
            std::string::npos)
      << prompt;
  EXPECT_NE(
      prompt.find("(keys: matches (yes or no), vendor (Vendor), invoice_number (Invoice number)"),
      std::string::npos);
  EXPECT_NE(prompt.find("is a bill, invoice, statement, or receipt."), std::string::npos);

  // The recipe reads as a valid recipe.
  auto wf = schema::ParseWorkflow(base::WriteJSON(r));
  ASSERT_TRUE(wf) << wf.error();
  EXPECT_TRUE(wf->Prepare()) << base::WriteJSON(r);

  // A given sheet name sets both the id (costs.csv gives drop_folder_costs) and the target, and a
  // .csv sheet stays .csv.
  auto one = dropSheetKorvo(P("Bills"), {"Total"}, "receipt", "costs.csv", false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->workflow_id, "drop_folder_costs");
  EXPECT_EQ(one->recipe["tasks"][2]["payload"]["unique_by"], json({"Total"}));
  EXPECT_EQ(one->recipe["tasks"][2]["target"], "{{desktop_dir}}/costs.csv");
}

// Bills.xlsx and bills clean to the same id, so June's claim collides with the recipe already
// saved for May. May itself may claim that id again.
TEST_F(DropSheetTest, ASecondFolderNeverTakesTheFirstOnesName) {
  std::filesystem::create_directories(P("May"));
  std::filesystem::create_directories(P("June"));
  // May's recipe is saved under this directory, which is also the one passed to every claim.
  const std::string recipes = sandbox_ + "/work/recipes";
  auto may = dropSheetKorvo(P("May"), {"Vendor"}, "", "bills", false);
  ASSERT_TRUE(may);
  // The claim succeeds before any recipe exists; saving the recipe afterwards ties the id to May.
  EXPECT_TRUE(claimDropFolderName(may->workflow_id, may->folder, recipes));
  ASSERT_TRUE(recipes::saveKorvo(may->workflow_id, base::WriteJSON(may->recipe), true, recipes));
  // The same folder again may be set up anew.
  EXPECT_TRUE(claimDropFolderName(may->workflow_id, P("May"), recipes));
  auto june = dropSheetKorvo(P("June"), {"Vendor"}, "", "Bills.xlsx", false);
  ASSERT_TRUE(june);
  EXPECT_EQ(june->workflow_id, may->workflow_id);
  auto refused = claimDropFolderName(june->workflow_id, june->folder, recipes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "a drop folder called drop_folder_bills already watches " + P("May") +
                ". Give this one another sheet name, or stop that drop folder first");
}

// sheetTemplate reads a request naming columns, a kind of document, an existing folder and a
// sheet, and returns a recipe or nothing. The id is sheet_from_ plus the folder name's slug.
// Without a sheet name the kind supplies one (letters.xlsx, bills.xlsx), and bills brings its own
// preset columns. The request is refused when the folder is missing, when the target is not a
// sheet or table, or when no folder is named.
TEST_F(DropSheetTest, SheetTemplateTurnsARequestIntoARecipeWithoutAnAI) {
  std::filesystem::create_directories(P("May"));
  std::filesystem::create_directories(P("Tax papers"));
  struct Case {
    std::string request;
    const char* workflow_id;  // nullptr: no template
    std::vector<std::string> columns;
    const char* kind;
    const char* sheet;
  } const cases[] = {
      {"Put the vendor, date and total of each receipt in " + P("May") +
           " into a sheet called may.xlsx",
       "sheet_from_may",
       {"Vendor", "Date", "Total"},
       "receipt",
       "may.xlsx"},
      {"List the sender and subject of every letter in " + P("Tax papers") +
           ". into an excel table",
       "sheet_from_tax_papers",
       {"Sender", "Subject"},
       "letter",
       "letters.xlsx"},
      {"make a spreadsheet of the bills in " + P("May") + ", please",
       "sheet_from_may",
       {"Vendor", "Invoice number", "Date", "Total"},
       "bill or invoice",
       "bills.xlsx"},
      {"Put the vendor of each receipt in " + P("June") + " into a sheet", nullptr, {}, "", ""},
      {"Put the vendor of each receipt in " + P("May") + " into my notes", nullptr, {}, "", ""},
      {"a sheet of receipts, please", nullptr, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto t = sheetTemplate(c.request);
    if (c.workflow_id == nullptr) {
      // On an unexpected template its dump is printed, so the failure shows what was built.
      EXPECT_FALSE(t.has_value()) << (t ? t->dump() : "");
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)["workflow_id"], c.workflow_id);
    // A template is a single for_each task over the folder's files, and none of its three steps
    // carries a trigger.
    const auto& loop = (*t)["tasks"][0];
    EXPECT_EQ(loop["action_type"], "for_each");
    EXPECT_EQ(loop["payload"]["match"], ".pdf,.docx,.txt,.md,.csv");
    const auto& steps = loop["payload"]["steps"];
    ASSERT_EQ(steps.size(), 3u);
    for (const auto& step : steps) EXPECT_FALSE(step.contains("trigger"));
    std::vector<std::string> headers = steps[2]["payload"]["headers"];
    headers.pop_back();  // "File"
    EXPECT_EQ(headers, c.columns);
    EXPECT_EQ(steps[2]["target"], std::string("{{desktop_dir}}/") + c.sheet);
    // The description must name the kind in its phrase about the files to leave out.
    EXPECT_NE(
        (*t)["description"].get<std::string>().find(std::string("that are not a ") + c.kind + ","),
        std::string::npos)
        << (*t)["description"];
    auto wf = schema::ParseWorkflow(base::WriteJSON(*t));
    ASSERT_TRUE(wf) << wf.error();
    EXPECT_TRUE(wf->Prepare()) << t->dump();
  }
}

}  // namespace
}  // namespace korvo::authoring
