// add_row against real workbooks and CSV files in a private temporary folder.
#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <zip.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "formats/xlsx.h"
#include "handlers/file_op/file_op.h"
#include "support/fakes.h"
#include "support/sandbox.h"
#include "support/subprocess.h"

namespace korvo::handlers {
namespace {

namespace fs = std::filesystem;

// UTF-8 byte order mark, which every CSV file created here starts with.
const std::string kBOM = "\xEF\xBB\xBF";

// add_row is run on targets inside the sandbox folder, and workbooks are read back.
class AddRowTest : public test::FileSandbox {
 protected:
  // payload is taken by value, so operation can be set without touching the caller's json; vars
  // become the template variables, such as {{vendor}} below.
  static Output Add(const std::string& target, nlohmann::json payload,
                    std::map<std::string, std::string> vars = {}) {
    payload["operation"] = "add_row";
    test::FakePipelineContext pc(std::move(vars));
    return FileOpHandler().Execute(Context{}, test::MakeTask("file_op", target, payload), pc);
  }

  // A failed read is recorded as a test failure and yields no rows, so the comparison after it
  // fails instead of reading an empty optional.
  static formats::SheetRows Rows(const std::string& path) {
    auto rows = formats::readXLSX(path);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(formats::SheetRows{});
  }
};

// A new workbook gets the header row first, and values are tidied by column: the vendor loses its
// " - Receipt" tail, the date becomes ISO, and $1,234.50 loses sign, comma and trailing zero to
// become 1234.5.
TEST_F(AddRowTest, NewWorkbookGetsHeaderAndTidyTypedRow) {
  const nlohmann::json bill = {{"headers", {"Vendor", "Date", "Total"}},
                               {"values", {"{{vendor}}", "March 5th, 2024", "$1,234.50"}},
                               {"unique_by", {"Vendor", "Date"}}};
  Output out = Add(P("books/bills.xlsx"), bill, {{"vendor", "ACME Ltd - Receipt"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data, "appended 1 row to " + P("books/bills.xlsx"));
  EXPECT_EQ(
      Rows(P("books/bills.xlsx")),
      (formats::SheetRows{{"Vendor", "Date", "Total"}, {"ACME Ltd", "2024-03-05", "1234.5"}}));

  // The same bill again, in other letter case and spacing: refused, the file as it was.
  const std::string before = *Slurp(P("books/bills.xlsx"));
  // Vendor and Date are matched ignoring case and extra spaces; Total is not a key, so 1234.50
  // against 1234.5 does not matter.
  Output again = Add(P("books/bills.xlsx"), {{"headers", {"Vendor", "Date", "Total"}},
                                             {"values", {"  acme   LTD ", "2024-03-05", "1234.50"}},
                                             {"unique_by", {"Vendor", "Date"}}});
  EXPECT_FALSE(again.Success);
  EXPECT_EQ(
      again.Error,
      "file_op/add_row: already in the spreadsheet (same Vendor and Date), so it was not added again");
  // The refused row leaves the file's bytes unchanged.
  EXPECT_EQ(*Slurp(P("books/bills.xlsx")), before);

  // Another bill is appended below; the header is not written twice.
  Output next = Add(P("books/bills.xlsx"), {{"headers", {"Vendor", "Date", "Total"}},
                                            {"values", {"Water Co", "25/12/2024", "31.05"}},
                                            {"unique_by", {"Vendor", "Date"}}});
  // The day-first 25/12/2024 is stored as 2024-12-25.
  ASSERT_TRUE(next.Success) << next.Error;
  EXPECT_EQ(Rows(P("books/bills.xlsx")), (formats::SheetRows{{"Vendor", "Date", "Total"},
                                                             {"ACME Ltd", "2024-03-05", "1234.5"},
                                                             {"Water Co", "2024-12-25", "31.05"}}));
}

// The tidying of each kind of column, seen in the CSV file it writes.
TEST_F(AddRowTest, TidiesVendorsInvoiceNumbersAndDates) {
  // Each case writes its own CSV file, holding just the header and one tidied value.
  struct Case {
    // Headers such as Paid date, Merchant name, Company, Seller, Receipt and Bill No get the same
    // tidying as Date, Vendor or Invoice number, while Notes is left alone.
    std::string header;
    // Values that are not understood, such as the impossible 31/02/2024 or soon, are written
    // unchanged.
    std::string value;
    // Case and surrounding space do not matter, as mm/dd/yyyy and " keep " show; keep and As_Is
    // leave the text as it is.
    std::string date_format;  // "" for none
    // A vendor is cut at " - " or " : " but not at a colon without a space before it; invoice
    // numbers lose prefixes like Invoice No., INV# and bill:; a value that is only such a label,
    // like Sales Receipt or Invoice, stays whole.
    std::string written;
  } const cases[] = {
      {"Date", "March 5th, 2024", "", "2024-03-05"},
      {"Date", "March 5th, 2024", "DD/MM/YYYY", "05/03/2024"},
      {"Paid date", "March 5th, 2024", "mm/dd/yyyy", "03/05/2024"},
      {"Date", "March 5th 2024", " keep ", "March 5th 2024"},
      {"Date", "5 March 2024", "As_Is", "5 March 2024"},
      {"Date", "25/12/2024", "", "2024-12-25"},
      {"Date", "31/02/2024", "", "31/02/2024"},
      {"Date", "soon", "", "soon"},
      {"Vendor", "ACME Ltd - Receipt", "", "ACME Ltd"},
      {"Merchant name", "Hart Energy : Tax Invoice ", "", "Hart Energy"},
      {"Company", "Hart Energy: Tax Invoice ", "", "Hart Energy: Tax Invoice"},
      {"Seller", "Sales Receipt", "", "Sales Receipt"},
      {"Invoice number", "Invoice No. 12345", "", "12345"},
      {"Receipt", "INV#77", "", "77"},
      {"Bill No", "bill: A-9", "", "A-9"},
      {"Invoice", "Invoice", "", "Invoice"},
      {"Notes", "Invoice No. 12345", "", "Invoice No. 12345"},
  };
  // n numbers the files so that no case sees another case's rows.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " / " + c.value + " / " + c.date_format);
    const std::string target = P("tidy" + std::to_string(n++) + ".csv");
    nlohmann::json payload = {{"headers", {c.header}}, {"values", {c.value}}};
    // An empty date_format leaves the key out of the payload.
    if (!c.date_format.empty()) payload["date_format"] = c.date_format;
    Output out = Add(target, payload);
    ASSERT_TRUE(out.Success) << out.Error;
    // The header and the value each end with LF after the mark.
    EXPECT_EQ(*Slurp(target), kBOM + c.header + "\n" + c.written + "\n");
  }
}

// Four rows are appended to one CSV file, and the whole text is compared at the end.
TEST_F(AddRowTest, CSVGetsMarkAndHeaderOnceAndQuotesWhatNeedsIt) {
  const nlohmann::json headers = {"Vendor", "Note", "Total"};
  // The comma and the quotes force quoting, with inner quotes doubled; 12 is written as a bare
  // number.
  ASSERT_TRUE(
      Add(P("bills.csv"), {{"headers", headers}, {"values", {"Hart, Ltd", "say \"hi\"", 12}}})
          .Success);
  // A line break or a leading space also forces quotes, and JSON true is written as true.
  ASSERT_TRUE(
      Add(P("bills.csv"), {{"headers", headers}, {"values", {"Line\nbreak", " lead", true}}})
          .Success);
  // Values that a spreadsheet would run as formulas get an apostrophe; plain numbers do not.
  ASSERT_TRUE(Add(P("bills.csv"), {{"headers", headers},
                                   {"values", {"=HYPERLINK(\"http://x\")", "@SUM(A1)", "-12.50"}}})
                  .Success);
  // A phone number with a leading plus and a leading tab get the apostrophe, but +3 counts as a
  // number and is left alone.
  ASSERT_TRUE(Add(P("bills.csv"), {{"headers", headers}, {"values", {"+1 555 0100", "\tx", "+3"}}})
                  .Success);
  // The HYPERLINK value gets the apostrophe and is still quoted for its inner quotes, while -12.50
  // stays as written.
  EXPECT_EQ(*Slurp(P("bills.csv")), kBOM +
                                        "Vendor,Note,Total\n"
                                        "\"Hart, Ltd\",\"say \"\"hi\"\"\",12\n"
                                        "\"Line\nbreak\",\" lead\",true\n"
                                        "\"'=HYPERLINK(\"\"http://x\"\")\",'@SUM(A1),-12.50\n"
                                        "'+1 555 0100,'\tx,+3\n");

  // Without headers a new file gets only the mark and the row; an existing file's header is
  // not compared with the values.
  ASSERT_TRUE(Add(P("plain.csv"), {{"values", {"a", "b"}}}).Success);
  // No header line is written here, only the mark and a,b.
  EXPECT_EQ(*Slurp(P("plain.csv")), kBOM + "a,b\n");
}

// One seed file is tried against every case, and only an accepted case adds a row, as the check
// after the loop shows.
TEST_F(AddRowTest, RefusesEmptyKeysDuplicatesAndMissingValues) {
  Put("seen.csv", kBOM + "Vendor,Invoice\nHart Energy,A-1\n");
  struct Case {
    // The empty-key message lists the unique_by names as given, so "invoice " appears with its
    // space; a value of one space counts as empty, and so does a key that names no header.
    std::string name;
    // Duplicates are found ignoring case and runs of spaces, so HART  energy with a-1 matches the
    // seed row.
    nlohmann::json payload;
    std::string error;  // "" when the row is added
  } const cases[] = {
      {"no values",
       {{"headers", {"Vendor"}}},
       "file_op/add_row: payload.values is required (one entry per column)"},
      {"values not a list",
       {{"values", "Hart"}},
       "file_op/add_row: payload.values is required (one entry per column)"},
      {"keys empty",
       {{"headers", {"Vendor", "Invoice", "Total"}},
        {"values", {" ", "", "12"}},
        {"unique_by", {"Vendor", "invoice "}}},
       "file_op/add_row: Vendor and invoice  came out empty, so this does not look like a real row; it was not added"},
      {"key names no column",
       {{"headers", {"Vendor"}}, {"values", {"Hart"}}, {"unique_by", {"Invoice"}}},
       "file_op/add_row: Invoice came out empty, so this does not look like a real row; it was not added"},
      {"duplicate",
       {{"headers", {"Vendor", "Invoice"}},
        {"values", {"HART  energy", "a-1"}},
        {"unique_by", {"Vendor", "Invoice"}}},
       "file_op/add_row: already in the spreadsheet (same Vendor and Invoice), so it was not added again"},
      {"one key differs",
       {{"headers", {"Vendor", "Invoice"}},
        {"values", {"Hart Energy", "A-2"}},
        {"unique_by", {"Vendor", "Invoice"}}},
       ""},
      // The header row is compared like any other row.
      {"same as the header",
       {{"headers", {"Vendor", "Invoice"}}, {"values", {"vendor", "x"}}, {"unique_by", {"Vendor"}}},
       "file_op/add_row: already in the spreadsheet (same Vendor), so it was not added again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // before is read anew for each case, after any row an earlier case added.
    const std::string before = *Slurp(P("seen.csv"));
    Output out = Add(P("seen.csv"), c.payload);
    EXPECT_EQ(out.Success, c.error.empty());
    EXPECT_EQ(out.Error, c.error);
    // A refused row must leave the bytes as they were.
    if (!c.error.empty()) {
      EXPECT_EQ(*Slurp(P("seen.csv")), before);
    }
  }
  // Only the one-key-differs case added its row, A-2.
  EXPECT_EQ(*Slurp(P("seen.csv")), kBOM + "Vendor,Invoice\nHart Energy,A-1\nHart Energy,A-2\n");
  // A file that cannot be parsed has no duplicates.
  Put("broken.csv", "Vendor\n\"unclosed\nHart\n");
  // The unclosed quote stops the file from being read as CSV, so nothing counts as a duplicate and
  // the row is still added.
  EXPECT_TRUE(Add(P("broken.csv"),
                  {{"headers", {"Vendor"}}, {"values", {"Hart"}}, {"unique_by", {"Vendor"}}})
                  .Success);
}

// A row is added only if each value in the listed check columns is found in the document text,
// which arrives through the doc variable.
TEST_F(AddRowTest, ChecksListedColumnsAgainstTheDocument) {
  const std::string doc = "Invoice from Hart Energy\nTotal due: 99\nDate: 5 March 2024";
  // In the cases, 99.00 is accepted for the document's 99, 2024-03-05 for its 5 March 2024, and "
  // date " names Date; the made-up vendor passes when Vendor is not listed, and $1,099 is refused
  // under Total.
  struct Case {
    nlohmann::json values;
    nlohmann::json check_columns;
    std::string error;
  } const cases[] = {
      {{"Hart Energy", "99.00", "2024-03-05"}, {"Total", " date "}, ""},
      {{"Made Up Corp", "99", "2024-03-05"}, {"Total"}, ""},
      {{"Made Up Corp", "99", "2024-03-05"},
       {"Vendor", "Total"},
       "file_op/add_row: the Vendor \"Made Up Corp\" is not in the document (the AI may have made it up), so the row was not added"},
      {{"Hart Energy", "$1,099", ""},
       {"Total", "Date"},
       "file_op/add_row: the Total \"$1,099\" is not in the document (the AI may have made it up), so the row was not added"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.dump() + " " + c.check_columns.dump());
    const std::string target = P("checked" + std::to_string(n++) + ".csv");
    Output out = Add(target,
                     {{"headers", {"Vendor", "Total", "Date"}},
                      {"values", c.values},
                      {"must_appear_in", "{{doc}}"},
                      {"check_columns", c.check_columns}},
                     {{"doc", doc}});
    EXPECT_EQ(out.Success, c.error.empty());
    EXPECT_EQ(out.Error, c.error);
    // A refused row leaves no file at all.
    EXPECT_EQ(fs::exists(target), c.error.empty());
  }
  // A blank document checks nothing.
  EXPECT_TRUE(Add(P("unchecked.csv"), {{"headers", {"Vendor"}},
                                       {"values", {"Anyone"}},
                                       {"must_appear_in", " \n"},
                                       {"check_columns", {"Vendor"}}})
                  .Success);
}

// A workbook with an extra part and a file that is no zip at all are both refused and left
// unchanged.
TEST_F(AddRowTest, WorkbookItDidNotWriteIsLeftUntouched) {
  // The workbook is written by this code, then changed below so that it differs from what the code
  // writes.
  ASSERT_TRUE(formats::writeXLSX(P("theirs.xlsx"), {{"Vendor"}, {"Hart"}}).has_value());
  {
    int err = 0;
    zip_t* z = zip_open(P("theirs.xlsx").c_str(), 0, &err);
    ASSERT_NE(z, nullptr);
    // static keeps the bytes alive until zip_close, where libzip reads the buffer source; the
    // final 0 tells libzip not to free them.
    static const char kApp[] = "<Properties/>";
    // sizeof kApp - 1 leaves out the terminating NUL.
    zip_source_t* src = zip_source_buffer(z, kApp, sizeof kApp - 1, 0);
    // ZIP_FL_OVERWRITE replaces the entry if it is present, and otherwise adds it.
    ASSERT_GE(zip_file_add(z, "docProps/app.xml", src, ZIP_FL_OVERWRITE), 0);
    // The changed archive is written at zip_close.
    ASSERT_EQ(zip_close(z), 0);
  }
  Put("text.xlsx", "this is not a workbook");
  for (const char* name : {"theirs.xlsx", "text.xlsx"}) {
    SCOPED_TRACE(name);
    const std::string before = *Slurp(P(name));
    Output out = Add(P(name), {{"headers", {"Vendor"}}, {"values", {"Water Co"}}});
    EXPECT_FALSE(out.Success);
    EXPECT_TRUE(out.Error.starts_with("file_op/add_row: ")) << out.Error;
    EXPECT_EQ(*Slurp(P(name)), before);
    // No temporary file named after the target may be left behind.
    for (const auto& e : fs::directory_iterator(files_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(std::string(name) + ".tmp-"))
          << e.path();
    }
  }
}

// Rows added from many steps at once all arrive: the workbook's read and rewrite never overlap.
TEST_F(AddRowTest, ParallelRowsAreAllKept) {
  // Eight threads add distinct rows to one new workbook at once.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);  // not vector<bool>: its elements share bytes
  for (int i = 0; i < kThreads; ++i) {
    // i is copied into each lambda while ok is shared by reference, each thread writing only its
    // own slot.
    threads.emplace_back([&, i] {
      ok[i] = Add(P("shared.xlsx"), {{"headers", {"Item"}},
                                     {"values", {"row " + std::to_string(i)}},
                                     {"unique_by", {"Item"}}})
                  .Success;
    });
  }
  // All threads are joined before ok is read.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << i;
  formats::SheetRows rows = Rows(P("shared.xlsx"));
  // One header plus one row per thread; a lost rewrite would show up as fewer rows.
  ASSERT_EQ(rows.size(), kThreads + 1u);
  EXPECT_EQ(rows[0], std::vector<std::string>{"Item"});
  // Row order depends on thread timing, so the data rows are sorted, and row 0 to row 7 then line
  // up with i.
  std::sort(rows.begin() + 1, rows.end());
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(rows[i + 1], std::vector<std::string>{"row " + std::to_string(i)});
  }
}

// A CSV file whose last line has no line break gets one before the new row, so the two rows
// stay apart.
TEST_F(AddRowTest, CSVLastLineWithoutLineBreakIsEnded) {
  // Each case starts from its own file text and appends the row 3,4.
  struct Case {
    // The new row ends with LF even in a CR LF file, and a line break inside quotes does not end
    // the last line; an existing file gets no header, even when it holds only the header or the
    // mark, and an empty file gets neither header nor mark.
    std::string name, before, after;
  } const cases[] = {
      {"unterminated", "A,B\n1,2", "A,B\n1,2\n3,4\n"},
      {"terminated", "A,B\n1,2\n", "A,B\n1,2\n3,4\n"},
      {"carriage returns", kBOM + "A,B\r\n1,2", kBOM + "A,B\r\n1,2\n3,4\n"},
      {"quoted line break last", "A,B\n1,\"x\ny\"", "A,B\n1,\"x\ny\"\n3,4\n"},
      {"header only", "A,B", "A,B\n3,4\n"},
      {"empty", "", "3,4\n"},
      {"mark only", kBOM, kBOM + "3,4\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ends" + std::to_string(n++) + ".csv";
    // Put writes the starting text under a name numbered per case.
    Put(name, c.before);
    Output out = Add(P(name), {{"headers", {"A", "B"}}, {"values", {"3", "4"}}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(*Slurp(P(name)), c.after);
  }
}

// Each date of a month is filed in the workbook as the date the tidy step understood, whatever
// the date format: openpyxl reads every cell back as that day.
TEST_F(AddRowTest, WorkbookDatesAreTheDaysUnderstoodInEveryFormat) {
  // The empty entry leaves date_format out; each format gets its own workbook of 31 rows.
  const std::vector<std::string> formats = {"", "DD/MM/YYYY", "MM/DD/YYYY", "keep"};
  std::vector<std::string> files;
  for (std::size_t f = 0; f < formats.size(); ++f) {
    files.push_back(P("dates" + std::to_string(f) + ".xlsx"));
    for (int day = 1; day <= 31; ++day) {
      SCOPED_TRACE(formats[f] + " / " + std::to_string(day));
      // Days below 10 get a leading zero, so day 5 gives 2024-01-05.
      nlohmann::json payload = {{"headers", {"Item", "Date"}},
                                {"values", {"bill " + std::to_string(day),
                                            "2024-01-" + std::string(day < 10 ? "0" : "") +
                                                std::to_string(day)}}};
      if (!formats[f].empty()) payload["date_format"] = formats[f];
      Output out = Add(files.back(), payload);
      ASSERT_TRUE(out.Success) << out.Error;
    }
  }
  // The script prints one line per workbook: for each cell of column B from row 2, its date in ISO
  // form, or text: and the value when the cell is not a date.
  std::vector<std::string> args = {"-c", R"PY(
import datetime, sys, openpyxl
for path in sys.argv[1:]:
    ws = openpyxl.load_workbook(path).worksheets[0]
    cells = [row[1].value for row in ws.iter_rows(min_row=2)]
    print(" ".join(c.date().isoformat() if isinstance(c, datetime.datetime) else "text:" + str(c)
                   for c in cells))
)PY"};
  // Workbook paths follow the script in the order of formats.
  args.insert(args.end(), files.begin(), files.end());
  test::ProgramResult r = test::RunProgram("/usr/bin/python3", args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  for (int day = 1; day <= 31; ++day) {
    // The expected line is the 31 ISO dates separated by single spaces.
    want += (day > 1 ? " " : "") + fmt::format("2024-01-{:02}", day);
  }
  // Trimming drops the final line break, so the split gives exactly one line per workbook.
  const std::vector<std::string> lines = base::Split(base::TrimSpace(r.out), "\n");
  ASSERT_EQ(lines.size(), formats.size()) << r.out;
  for (std::size_t f = 0; f < formats.size(); ++f) {
    SCOPED_TRACE(formats[f]);
    EXPECT_EQ(lines[f], want);
  }
}

// Twelve `korvo run` processes add rows to one workbook and one CSV file at once: every row
// arrives, since the lock file beside the target is held from the read to the rename.
TEST_F(AddRowTest, RowsFromManyProcessesAreAllKept) {
  // 12 processes of 12 rows each give 144 data rows per target.
  constexpr int kProcesses = 12;
  constexpr int kRows = 12;
  // The same run is done first for a workbook and then for a CSV file.
  for (const std::string ext : {".xlsx", ".csv"}) {
    SCOPED_TRACE(ext);
    const std::string target = P("many/shared" + ext);
    std::vector<std::string> recipes;
    for (int p = 0; p < kProcesses; ++p) {
      nlohmann::json tasks = nlohmann::json::array();
      for (int k = 0; k < kRows; ++k) {
        // Each task adds one key; zero-padded keys such as p03-r07 sort in the same order the
        // loops below build them.
        tasks.push_back({{"id", "r" + std::to_string(k)},
                         {"action_type", "file_op"},
                         {"target", target},
                         {"payload",
                          {{"operation", "add_row"},
                           {"headers", {"Key"}},
                           {"values", {fmt::format("p{:02}-r{:02}", p, k)}},
                           {"unique_by", {"Key"}}}}});
      }
      // Each process gets its own recipe file in the sandbox's tmp folder.
      recipes.push_back(sandbox_ + "/tmp/rows" + std::to_string(p) + ext + ".json");
      std::ofstream(recipes.back())
          << nlohmann::json({{"workflow_id", "rows"}, {"tasks", tasks}}).dump();
    }
    std::vector<test::ProgramResult> results(kProcesses);
    std::vector<std::thread> runs;
    for (int p = 0; p < kProcesses; ++p) {
      // Each thread waits for one korvo run process and keeps its result in its own slot.
      runs.emplace_back([&, p] { results[p] = test::RunProgram(test::KorvoBinary(), {"run", recipes[p]}); });
    }
    for (std::thread& t : runs) t.join();
    // Every process must exit with 0.
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(results[p].exit_code, 0) << results[p].err;

    std::vector<std::string> keys;
    // A workbook row's first cell is its key, and an empty row counts as an empty key.
    if (ext == ".xlsx") {
      for (const auto& row : Rows(target)) keys.push_back(row.empty() ? "" : row[0]);
    } else {
      std::string text = Slurp(target).value_or("");
      ASSERT_TRUE(text.starts_with(kBOM));
      // The keys hold nothing that needs quoting, so the text after the mark is split on line
      // breaks.
      keys = base::Split(base::TrimSpace(text.substr(kBOM.size())), "\n");
    }
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0], "Key");
    // Processes interleave, so the keys after the header are sorted before comparing.
    std::vector<std::string> got(keys.begin() + 1, keys.end());
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int p = 0; p < kProcesses; ++p) {
      for (int k = 0; k < kRows; ++k) want.push_back(fmt::format("p{:02}-r{:02}", p, k));
    }
    EXPECT_EQ(got, want);
  }
}

// The lock file beside a target is never followed as a link: a link put there cannot make the
// step create or open a file elsewhere.
TEST_F(AddRowTest, LinkInPlaceOfTheLockFileIsRefused) {
  const std::string elsewhere = sandbox_ + "/outside/planted";
  // The link sits where the lock file for linked.csv goes.
  fs::create_symlink(elsewhere, P("linked.csv.lock"));
  Output out = Add(P("linked.csv"), {{"values", {"a"}}});
  EXPECT_FALSE(out.Success);
  // This is the ELOOP text, which an open that does not follow links gives when it meets a link.
  EXPECT_EQ(out.Error, "file_op/add_row: open " + P("linked.csv.lock") +
                           ": Too many levels of symbolic links");
  // Neither the place the link points to nor the target itself is created.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(P("linked.csv")));
}

TEST_F(AddRowTest, RefusedPathChangesNothing) {
  // The target lies outside the allowed folders.
  Output out = Add(sandbox_ + "/outside/bills.csv", {{"values", {"a"}}});
  EXPECT_FALSE(out.Success);
  // The error carries the plain file_op prefix rather than file_op/add_row.
  EXPECT_TRUE(out.Error.starts_with("file_op: ")) << out.Error;
  EXPECT_FALSE(fs::exists(sandbox_ + "/outside/bills.csv"));
}

}  // namespace
}  // namespace korvo::handlers
