// Excel workbooks against real files in a private temporary folder, with openpyxl (the system
// Python's) as an independent reader and writer.
#include "formats/xlsx.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/documents.h"
#include "support/subprocess.h"

namespace korvo::formats {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Debian's Python, which has openpyxl; the python3 on PATH may be another one.
constexpr const char* kPython = "/usr/bin/python3";

// Every written part starts with this declaration, and it is also used to build the hand-made
// parts below.
constexpr const char* kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// The main spreadsheet namespace, set on the root element of the hand-built sheet, shared strings
// and workbook parts.
constexpr const char* kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// This suffix ends every refusal message, so the expected texts are built by appending it.
constexpr const char* kAdvice = "; add the rows to a new .xlsx file or to a CSV file instead";

// What openpyxl finds in each workbook named on the command line, as JSON.
constexpr const char* kOpenpyxlReader = R"PY(
import datetime, json, sys, openpyxl
def cell(c):
    v = c.value
    if isinstance(v, datetime.datetime):
        return ["date", v.isoformat()]
    return [type(v).__name__, v]
out = []
for path in sys.argv[1:]:
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    out.append({
        "sheets": wb.sheetnames,
        "freeze": ws.freeze_panes,
        "filter": ws.auto_filter.ref,
        "bold": [c.font.b for c in ws[1]],
        "widths": {k: d.width for k, d in sorted(ws.column_dimensions.items())},
        "formats": [[c.number_format for c in row] for row in ws.iter_rows(min_row=2)],
        "left": [[c.alignment.horizontal == "left" for c in row] for row in ws.iter_rows(min_row=2)],
        "cells": [[cell(c) for c in row] for row in ws.iter_rows()],
    })
print(json.dumps(out))
)PY";

// The entries of each zip file named on the command line: name, deflated or not, text.
constexpr const char* kZipLister = R"PY(
import json, sys, zipfile
out = []
for path in sys.argv[1:]:
    z = zipfile.ZipFile(path)
    out.append([[i.filename, i.compress_type == zipfile.ZIP_DEFLATED, z.read(i).decode("utf-8")]
                for i in z.infolist()])
print(json.dumps(out))
)PY";

// Parses a JSON literal for comparison. If the literal does not parse, a test failure is recorded
// and a null JSON value is returned, so the comparison that follows fails instead of dereferencing
// an empty result.
json J(const char* text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : json();
}

// Runs a script with the system Python and reads what it printed as JSON.
json runPython(const std::string& script, const std::vector<std::string>& args) {
  // The script is passed with -c and the paths follow it, so the script sees them as sys.argv[1:],
  // in order.
  std::vector<std::string> argv = {"-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // A nonzero exit is reported together with the script's stderr. Output that is not JSON also
  // fails and yields null.
  const test::ProgramResult r = test::RunProgram(kPython, argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = base::ParseJSON(r.out);
  EXPECT_TRUE(j) << r.out << r.err;
  return j ? *j : json();
}

// Wraps row markup in a minimal worksheet part with the main namespace, so each case only has to
// give its rows.
std::string sheetXML(const std::string& rows) {
  return std::string(kDeclaration) + "<worksheet xmlns=\"" + kMainNS + "\"><sheetData>" + rows +
         "</sheetData></worksheet>";
}

// Wraps si items in a shared strings part, in the same way sheetXML wraps rows.
std::string sharedStringsXML(const std::string& items) {
  return std::string(kDeclaration) + "<sst xmlns=\"" + kMainNS + "\">" + items + "</sst>";
}

// This fixture gives each test a fresh folder and removes the folder with everything in it
// afterwards, so file names can repeat across tests.
class XLSXTest : public testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // If temp_directory_path fails, this overload returns an empty path and the template becomes
    // relative to the working folder. mkdtemp replaces the XXXXXX in place, which is why the
    // buffer must be a writable string.
    std::string tmpl = (fs::temp_directory_path(ec) / "korvo-xlsx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if removal fails.
    fs::remove_all(dir_, ec);
  }

  // P("") gives the folder with a trailing slash, and several tests use that as the folder's own
  // path.
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  void Put(const std::string& name, const std::string& content) const {
    // Binary mode writes the bytes as given. The temporary stream is flushed and closed at the end
    // of the statement, before any reader opens the file.
    std::ofstream(P(name), std::ios::binary) << content;
  }

  // A workbook holding only the given sheet, plus any other entries.
  std::string SheetFile(const std::string& name, const std::string& rows,
                        std::vector<std::pair<std::string, std::string>> more = {}) const {
    // The sheet is put first in the entry list, ahead of any extra parts such as shared strings or
    // styles.
    more.insert(more.begin(), {"xl/worksheets/sheet1.xml", sheetXML(rows)});
    test::WriteZip(P(name), more);
    return P(name);
  }

  std::string dir_;
};

// Writes two workbooks and has openpyxl read them, checking how written text becomes typed cells.
// ISO and day/month/year dates become dates, and amounts with a currency sign and thousands commas
// become numbers. Text that only looks numeric or date-like, such as a comma decimal, stays text.
TEST_F(XLSXTest, OpenpyxlReadsTheWrittenWorkbook) {
  const SheetRows bill = {{"Vendor", "Date", "Total"}, {"ACME Ltd", "2024-03-05", "$1,234.50"}};
  ASSERT_TRUE(writeXLSX(P("bill.xlsx"), bill));
  const SheetRows odd = {
      {"Note", "Amount", "Due date"},
      {"Tom & \"Jerry's\" <b>", "\u20AC12,50", "25/12/2024"},
      {"tab\there\nline\r\nend", "1.234,56", "not a date"},
      {"bell\x07 bad\xFF end\xEF\xBF\xBF", "12,3456", ""},
      {"  padded  ", "-12", "2024-02-30"},
      {"x", "\xC2\xA3 1,234,567.891", "March 5, 2024"},
  };
  ASSERT_TRUE(writeXLSX(P("odd.xlsx"), odd));

  // Both files are read in one Python run, and the results come back in argument order.
  const json got = runPython(kOpenpyxlReader, {P("bill.xlsx"), P("odd.xlsx")});
  ASSERT_EQ(got.size(), 2u);
  const json& b = got[0];
  EXPECT_EQ(b["sheets"], J(R"(["Sheet1"])"));
  EXPECT_EQ(b["cells"], J(R"([[["str", "Vendor"], ["str", "Date"], ["str", "Total"]],
                              [["str", "ACME Ltd"], ["date", "2024-03-05T00:00:00"], ["float", 1234.5]]])"));
  EXPECT_EQ(b["freeze"], "A2");
  EXPECT_EQ(b["filter"], "A1:C2");
  // Worked widths for the check below: A's longest value "ACME Ltd" is 8 bytes, plus 2 gives 10.
  // B's "2024-03-05" is 10 bytes, giving 12. C's "$1,234.50" is 9 bytes, giving 11.
  EXPECT_EQ(b["bold"], J("[true, true, true]"));
  // The longest value in bytes plus 2, at least 10.
  EXPECT_EQ(b["widths"], J(R"({"A": 10, "B": 12, "C": 11})"));
  // Each data cell's number format follows its type: text "@", date yyyy-mm-dd, amount #,##0.00.
  // Only the text and date cells are aligned left.
  EXPECT_EQ(b["formats"], J(R"([["@", "yyyy-mm-dd", "#,##0.00"]])"));
  EXPECT_EQ(b["left"], J("[[true, true, false]]"));

  const json& o = got[1];
  EXPECT_EQ(o["cells"], J(R"([
      [["str", "Note"], ["str", "Amount"], ["str", "Due date"]],
      [["str", "Tom & \"Jerry's\" <b>"], ["str", "\u20ac12,50"], ["date", "2024-12-25T00:00:00"]],
      [["str", "tab\there\nline\r\nend"], ["str", "1.234,56"], ["str", "not a date"]],
      [["str", "bell\ufffd bad\ufffd end\ufffd"], ["str", "12,3456"], ["NoneType", null]],
      [["str", "  padded  "], ["int", -12], ["str", "2024-02-30"]],
      [["str", "x"], ["float", 1234567.891], ["date", "2024-03-05T00:00:00"]]])"));
  // Six rows of three columns give the filter range A1:C6.
  EXPECT_EQ(o["filter"], "A1:C6");
}

// Lists the zip entries of several written workbooks: the main one, an empty one, and one-row
// sheets of growing width. The width sheets check the column letters at the end of the filter
// range.
TEST_F(XLSXTest, WritesTheSixPartsAndTheSheetLayout) {
  // A 100-byte value would need width 102, but the expected col width below is 60, so widths are
  // capped there.
  const std::string wide(100, 'w');
  ASSERT_TRUE(writeXLSX(
      P("a.xlsx"),
      {{"Item", "Price", "Start date"}, {"pen", "", "2024-03-05"}, {wide, "0.5", "soon"}}));
  // Column letters, seen in the filter's range: Z, then AA, AB, ..., ZZ, AAA.
  const struct {
    std::size_t columns;
    const char* filter;
  } widths[] = {{1, "A1:A1"},   {26, "A1:Z1"},   {27, "A1:AA1"},  {52, "A1:AZ1"},
                {53, "A1:BA1"}, {702, "A1:ZZ1"}, {703, "A1:AAA1"}};
  // got follows the order of files: got[0] is a.xlsx, got[1] is empty.xlsx, and got[2 + i] is the
  // i-th width file.
  std::vector<std::string> files = {P("a.xlsx"), P("empty.xlsx")};
  ASSERT_TRUE(writeXLSX(P("empty.xlsx"), {}));
  for (const auto& w : widths) {
    files.push_back(P("w" + std::to_string(w.columns) + ".xlsx"));
    ASSERT_TRUE(writeXLSX(files.back(), {std::vector<std::string>(w.columns, "h")}));
  }
  const json got = runPython(kZipLister, files);
  ASSERT_EQ(got.size(), files.size());

  // The six entries must appear in exactly this order. Each one must be deflated and begin with
  // the declaration.
  const char* names[] = {"[Content_Types].xml",        "_rels/.rels",   "xl/workbook.xml",
                         "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"};
  const json& parts = got[0];
  ASSERT_EQ(parts.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(parts[i][0], names[i]);
    EXPECT_EQ(parts[i][1], true) << "deflated";
    EXPECT_TRUE(parts[i][2].get<std::string>().starts_with(kDeclaration));
  }
  // Index 5 is the worksheet, and field 2 of each listed entry is its text.
  const std::string sheet = parts[5][2];
  // The fragments that must appear are these. The header row is frozen below row 1. Column widths
  // are 60 (the capped long value), 10 (the minimum, for "Price"/"0.5") and 12 (for "Start date").
  // Headers use style 1, data text uses style 4 with preserved spaces, the date uses style 2
  // stored as serial 45356, and the number uses style 3. The filter comes after sheetData.
  for (
      const char* want : {
          R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)",
          R"(<cols><col min="1" max="1" width="60" customWidth="1"/>)"
          R"(<col min="2" max="2" width="10" customWidth="1"/>)"
          R"(<col min="3" max="3" width="12" customWidth="1"/></cols>)",
          R"(<row r="1"><c r="A1" s="1" t="inlineStr"><is><t>Item</t></is></c>)",
          R"(<row r="2"><c r="A2" s="4" t="inlineStr"><is><t xml:space="preserve">pen</t></is></c>)"
          R"(<c r="C2" s="2"><v>45356</v></c></row>)",
          R"(<c r="B3" s="3"><v>0.5</v></c>)",
          R"(<c r="C3" s="4" t="inlineStr"><is><t xml:space="preserve">soon</t></is></c>)",
          R"(</sheetData><autoFilter ref="A1:C3"/></worksheet>)",
      }) {
    EXPECT_NE(sheet.find(want), std::string::npos) << want << "\nin " << sheet;
  }
  // B2 would hold the blank price of row 2.
  EXPECT_EQ(sheet.find("B2"), std::string::npos) << "an empty value gets no cell";
  // The date format is a custom one and gets id 164.
  const std::string styles = parts[4][2];
  EXPECT_NE(styles.find(R"(<numFmt numFmtId="164" formatCode="yyyy-mm-dd"/>)"), std::string::npos);
  // workbook.xml names the only sheet as rId1, and its relationships point rId2 at the styles
  // part.
  EXPECT_NE(
      parts[2][2].get<std::string>().find(R"(<sheet name="Sheet1" sheetId="1" r:id="rId1"/>)"),
      std::string::npos);
  EXPECT_NE(
      parts[3][2].get<std::string>().find(
          R"(Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml")"),
      std::string::npos);

  // No rows: no column descriptions and no filter.
  const std::string emptySheet = got[1][5][2];
  EXPECT_EQ(emptySheet.find("<cols>"), std::string::npos);
  EXPECT_EQ(emptySheet.find("autoFilter"), std::string::npos);
  EXPECT_NE(emptySheet.find("<sheetData></sheetData>"), std::string::npos);

  // The filter of each width file ends at its last header column. 26 columns end at Z, 27 at AA,
  // 52 at AZ, 53 at BA, 702 at ZZ and 703 at AAA, so the letters run in bijective base 26.
  for (std::size_t i = 0; i < std::size(widths); ++i) {
    SCOPED_TRACE(widths[i].columns);
    const std::string s = got[2 + i][5][2];
    EXPECT_NE(s.find(std::string("<autoFilter ref=\"") + widths[i].filter + "\"/>"),
              std::string::npos);
  }
}

// Written rows read back normalized: day/month/year dates become ISO, amounts become plain
// numbers, and -0.00 becomes 0. Text keeps its spaces, tabs and line breaks. Empty cells are not
// written, so trailing ones are gone on reading while leading ones come back as empty strings. An
// empty row stays empty.
TEST_F(XLSXTest, ReadsBackWhatItWrote) {
  const struct {
    std::vector<std::string> written;
    std::vector<std::string> read;
  } rows[] = {
      {{"Vendor", "Invoice date", "Total", "Notes"}, {"Vendor", "Invoice date", "Total", "Notes"}},
      {{"ACME", "25/12/2024", "$1,234.50", "a & b < c"},
       {"ACME", "2024-12-25", "1234.5", "a & b < c"}},
      {{"  spaced ", "soon", "12,50", "line\r\nbreak\ttab"},
       {"  spaced ", "soon", "12,50", "line\r\nbreak\ttab"}},
      {{"", "", "", "last"}, {"", "", "", "last"}},
      {{"ctrl\x01", "", "", ""}, {"ctrl\xEF\xBF\xBD"}},
      {{"1899-12-30", "1900-01-15", "-0.00", "\xC3\xA9t\xC3\xA9"},
       {"1899-12-30", "1900-01-15", "0", "\xC3\xA9t\xC3\xA9"}},
      {{}, {}},
  };
  // want is kept parallel to written, so a mismatch names its row counting from 1.
  SheetRows written, want;
  for (const auto& r : rows) {
    written.push_back(r.written);
    want.push_back(r.read);
  }
  ASSERT_TRUE(writeXLSX(P("r.xlsx"), written));
  auto got = readXLSX(P("r.xlsx"));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i], want[i]) << "row " << i + 1;
}

// The names in the folder that begin with prefix, sorted.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Rewrites a workbook twice and checks three things. The result holds only the latest rows, a new
// file gets mode 0644 under a umask of 022, and a stranger's file with a temporary-looking name is
// kept unchanged.
TEST_F(XLSXTest, ReplacesTheTargetWhole) {
  // A fixed umask makes the mode of the new file predictable. The old mask is restored once the
  // writes are done.
  const mode_t mask = ::umask(022);
  // A file that happens to bear a temporary-looking name is not ours: it is left alone.
  Put("t.xlsx.writing", "left over from an interrupted write");
  ::chmod(P("t.xlsx.writing").c_str(), 0600);
  ASSERT_TRUE(writeXLSX(P("t.xlsx"), {{"A"}, {"1"}, {"2"}}));
  // The second write replaces the three-row workbook whole, and the read below shows none of the
  // first rows.
  ASSERT_TRUE(writeXLSX(P("t.xlsx"), {{"B"}, {"3"}}));
  ::umask(mask);
  auto got = readXLSX(P("t.xlsx"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (SheetRows{{"B"}, {"3"}}));
  struct stat st {};
  ASSERT_EQ(::stat(P("t.xlsx").c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The temporary files, named for the process and the call, are all gone.
  EXPECT_EQ(namesStartingWith(P(""), "t.xlsx"),
            (std::vector<std::string>{"t.xlsx", "t.xlsx.writing"}));
  // The unrelated file keeps its exact contents.
  std::ifstream left(P("t.xlsx.writing"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}),
            "left over from an interrupted write");

  // A workbook the person made private stays private when it is rewritten.
  ASSERT_EQ(::chmod(P("t.xlsx").c_str(), 0600), 0);
  ASSERT_TRUE(writeXLSX(P("t.xlsx"), {{"C"}, {"4"}}));
  ASSERT_EQ(::stat(P("t.xlsx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Three failures are each reported as an error, and none leaves a file of its own behind. They are
// a rename onto a folder, an open inside a missing folder, and a sheet over the row limit.
TEST_F(XLSXTest, FailedWriteLeavesTheTargetAlone) {
  // A folder at the target: the rename fails, and the temporary file goes.
  fs::create_directories(P("folder.xlsx/inside"));
  Status s = writeXLSX(P("folder.xlsx"), {{"A"}});
  ASSERT_FALSE(s);
  // The error names the temporary path, which is the target plus ".tmp-" and a per-call suffix,
  // then the target and the system's reason.
  EXPECT_TRUE(s.error().starts_with("rename " + P("folder.xlsx.tmp-"))) << s.error();
  EXPECT_TRUE(s.error().ends_with(" " + P("folder.xlsx") + ": Is a directory")) << s.error();
  // Only the folder remains, because the temporary file is removed after the failed rename.
  EXPECT_EQ(namesStartingWith(P(""), "folder.xlsx"), std::vector<std::string>{"folder.xlsx"});
  EXPECT_TRUE(fs::is_directory(P("folder.xlsx/inside")));

  // The temporary file is made beside the target, so a missing parent folder fails at open, before
  // any rename.
  s = writeXLSX(P("missing/t.xlsx"), {{"A"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("open " + P("missing/t.xlsx.tmp-"))) << s.error();
  EXPECT_TRUE(s.error().ends_with(": No such file or directory")) << s.error();

  // 1048577 empty rows, one more than a sheet holds. The refusal leaves the target uncreated.
  s = writeXLSX(P("huge.xlsx"), SheetRows(1048577));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "the sheet would have 1048577 rows, more than the 1,048,576 an Excel sheet holds" +
                std::string(kAdvice));
  EXPECT_FALSE(fs::exists(P("huge.xlsx")));
}

// A Python script builds a workbook with openpyxl. It then rewrites the workbook so its texts live
// in a shared strings part, with one text stored as two formatted runs. Finally it prints column E
// as openpyxl reads it.
TEST_F(XLSXTest, ReadsAWorkbookMadeByOpenpyxl) {
  // Dates come from the cells' number formats, not from the headers: "Issued" holds dates,
  // while "Updates" and "Candidate" (which contain "date") hold a number and a name.
  constexpr const char* kMaker = R"PY(
import datetime, json, re, sys, zipfile, openpyxl
made, out = sys.argv[1], sys.argv[2]
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["Vendor", "Issued", "Updates", "Candidate", "Note", "Hours"])
ws.append(["ACME", datetime.date(2024, 3, 5), 45356, "Jane", "RICH", 12.5])
ws["B2"].number_format = "dd/mm/yyyy"
ws["F2"].number_format = '0.0 "days"'
ws.append(["Globex", datetime.datetime(2024, 12, 25, 18, 30), 7, None, "plain", 3])
ws["C3"].number_format = "0.00"
ws["F3"].number_format = "[Red]0.0"
ws["H4"] = "far"
wb.save(made)
# This openpyxl writes every text inline and no rich text: move the texts into a shared strings
# part by hand, the Note of row 2 as two runs.
zin = zipfile.ZipFile(made)
sheet = zin.read("xl/worksheets/sheet1.xml").decode()
items = []
def share(m):
    text = m.group(2)
    if text == "RICH":
        items.append('<si><r><rPr><b/></rPr><t>Bold</t></r><r><t xml:space="preserve"> and plain</t></r></si>')
    else:
        items.append("<si><t>%s</t></si>" % text)
    return '%s t="s"><v>%d</v></c>' % (m.group(1), len(items) - 1)
sheet = re.sub(r'(<c [^>]*?) t="inlineStr"><is><t>([^<]*)</t></is></c>', share, sheet)
assert "inlineStr" not in sheet and len(items) == 12, sheet
sst = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
       '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="12" '
       'uniqueCount="12">' + "".join(items) + "</sst>")
zout = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename).decode()
    if item.filename == "xl/worksheets/sheet1.xml":
        data = sheet
    elif item.filename == "[Content_Types].xml":
        data = data.replace("</Types>", '<Override PartName="/xl/sharedStrings.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    elif item.filename == "xl/_rels/workbook.xml.rels":
        data = data.replace("</Relationships>", '<Relationship Id="rIdS" Type="http://schemas.'
            'openxmlformats.org/officeDocument/2006/relationships/sharedStrings" '
            'Target="sharedStrings.xml"/></Relationships>')
    zout.writestr(item, data)
zout.writestr("xl/sharedStrings.xml", sst)
zout.close()
# The hand-made part must be one that openpyxl itself reads.
print(json.dumps([c.value for c in openpyxl.load_workbook(out).active["E"]]))
)PY";
  // The first path is the workbook openpyxl saves, and the second is the rewritten copy. The
  // printed column shows openpyxl itself accepts the hand-made part.
  EXPECT_EQ(runPython(kMaker, {P("made.xlsx"), P("rich.xlsx")}),
            J(R"(["Note", "Bold and plain", "plain", null])"));
  auto got = readXLSX(P("rich.xlsx"));
  ASSERT_TRUE(got) << got.error();
  // Column B is dated by its formats, and the datetime loses its time. Column C stays numeric
  // because its cells have no date format. F's '0.0 "days"' and "[Red]0.0" contain d letters but
  // are not date formats. The two runs join into one text. H4 widens only row 4, to eight cells.
  EXPECT_EQ(*got, (SheetRows{
                      {"Vendor", "Issued", "Updates", "Candidate", "Note", "Hours"},
                      {"ACME", "2024-03-05", "45356", "Jane", "Bold and plain", "12.5"},
                      {"Globex", "2024-12-25", "7", "", "plain", "3"},
                      {"", "", "", "", "", "", "", "far"},
                  }));
  // The header row is not counted, so three rows give 3.
  EXPECT_EQ(SpreadsheetRows(P("rich.xlsx")), 3);
  // docProps/app.xml is written by openpyxl but is not part of this program's six-part layout, so
  // the reason names it.
  EXPECT_EQ(
      foreignWorkbookReason(P("rich.xlsx")),
      R"(this workbook was saved by another program and holds more than this program keeps (such as formatting, pictures or document details; here "docProps/app.xml"), so rewriting it to add a row would lose them)" +
          std::string(kAdvice));
}

TEST_F(XLSXTest, ReadsCellsOfEveryKind) {
  // Three shared strings: a plain one, two runs with a phonetic rPh part that must not be read,
  // and a single preserved space.
  const std::string sst = sharedStringsXML(
      "<si><t>one</t></si>"
      "<si><r><t>tw</t></r><r><rPr><i/></rPr><t>o</t></r><rPh><t>not read</t></rPh></si>"
      "<si><t xml:space=\"preserve\"> </t></si>");
  // A cell without a reference takes the next column. The lowercase "b2" is not taken as a
  // reference, so it lands in A. Plain t texts come before run texts, so " z" ends up after "xy".
  // Shared indexes 9 (out of range) and "x" (not a number) keep their raw values. Boolean, error,
  // formula-string and exponent values stay as written, and an empty row stays empty.
  const struct {
    const char* name;
    std::string rows;
    SheetRows want;
  } cases[] = {
      {"references, gaps and the next column",
       R"(<row><c t="inlineStr"><is><t>a</t></is></c><c r="C1"><v>3</v></c><c><v>4</v></c></row>)"
       R"(<row><c r="b2"><v>5</v></c><c r="B2"><v>6</v></c></row><row/>)",
       {{"a", "", "3", "4"}, {"5", "6"}, {}}},
      {"inline text then runs",
       R"(<row><c r="A1" t="inlineStr"><is><r><t> z</t></r><t>x</t><t>y</t></is></c></row>)",
       {{"xy z"}}},
      {"shared strings",
       R"(<row><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>)"
       R"(<c r="D1" t="s"><v>9</v></c><c r="E1" t="s"><v>x</v></c></row>)",
       {{"one", "two", " ", "9", "x"}}},
      {"other types keep their raw value",
       R"(<row><c r="A1" t="b"><v>1</v></c><c r="B1" t="e"><v>#N/A</v></c>)"
       R"(<c r="C1" t="str"><f>A1</f><v>text</v></c><c r="D1"><v>1.5E-3</v></c><c r="E1"/></row>)",
       {{"1", "#N/A", "text", "1.5E-3", ""}}},
      {"the last column Excel has",
       R"(<row><c r="XFD1" t="inlineStr"><is><t>z</t></is></c></row>)",
       {[] {
         // XFD is column 16384, so the row unfolds to that many cells with only the last one
         // filled.
         std::vector<std::string> row(16384);
         row.back() = "z";
         return row;
       }()}},
  };
  // Every case is written to the same name, so each read sees only that case's sheet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readXLSX(SheetFile("k.xlsx", c.rows, {{"xl/sharedStrings.xml", sst}}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }

  // Prefixed element names, and a sheet part not called sheet1.
  const std::string prefixed =
      std::string(kDeclaration) + "<x:worksheet xmlns:x=\"" + kMainNS +
      "\"><x:sheetData><x:row><x:c r=\"B1\" t=\"inlineStr\"><x:is><x:t>p</x:t></x:is></x:c>"
      "</x:row></x:sheetData></x:worksheet>";
  // There is no sheet1 entry. The reader takes xl/worksheets/data.xml and passes over the
  // relationships file listed before it, and it understands prefixed element names.
  test::WriteZip(P("p.xlsx"), {{"xl/worksheets/_rels/data.xml.rels", "<Relationships/>"},
                               {"xl/worksheets/data.xml", prefixed}});
  auto got = readXLSX(P("p.xlsx"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (SheetRows{{"", "p"}}));
}

// Each format gets a style at the same index, and every cell holds 45356.75. A date format must
// give 2024-03-05 with the time dropped, and any other format gives the raw number. Escaped
// letters, quoted text, a colour tag and the accounting format are not dates. A locale prefix and
// uppercase YYYY still count as dates, and a custom code outranks id 22's built-in meaning.
TEST_F(XLSXTest, ReadsDatesByNumberFormat) {
  const struct {
    const char* format;  // a custom format code, or nullptr for the built-in id
    int id;
    bool date;
  } formats[] = {
      {nullptr, 0, false},
      {nullptr, 14, true},
      {nullptr, 21, true},
      {nullptr, 27, true},
      {nullptr, 36, true},
      {nullptr, 45, true},
      {nullptr, 47, true},
      {nullptr, 50, true},
      {nullptr, 58, true},
      {nullptr, 4, false},
      {nullptr, 13, false},
      {nullptr, 23, false},
      {nullptr, 37, false},
      {nullptr, 49, false},
      {nullptr, 59, false},
      {"General", 164, false},
      {"#,##0.00", 165, false},
      {"0.0 \"days\"", 166, false},
      {"[Red]0.00", 167, false},
      {"\\d\\a\\y 0", 168, false},
      {"_(* #,##0_);_(* (#,##0);_(* \"-\"_)", 169, false},
      {"dd/mm/yyyy", 170, true},
      {"h:mm", 171, true},
      {"[$-409]mmm d, yyyy", 172, true},
      {"YYYY", 173, true},
      {"0.00", 22, false},  // a built-in id given a code of its own
  };
  // numFmts holds only the custom codes. Quotes are escaped as &quot; because each code sits
  // inside an attribute.
  std::string numFmts, xfs, cells;
  for (const auto& f : formats) {
    if (f.format) {
      numFmts += "<numFmt numFmtId=\"" + std::to_string(f.id) + "\" formatCode=\"";
      for (const char* p = f.format; *p; ++p)
        numFmts += *p == '"' ? std::string("&quot;") : std::string(1, *p);
      numFmts += "\"/>";
    }
  }
  // Style i carries format i and cell i uses style i, so row 1 holds one cell per format, in
  // order.
  for (std::size_t i = 0; i < std::size(formats); ++i) {
    xfs += "<xf numFmtId=\"" + std::to_string(formats[i].id) + "\"/>";
    cells += "<c s=\"" + std::to_string(i) + "\"><v>45356.75</v></c>";
  }
  // Beside the formats: the range of serial numbers, and texts and strings in a date format.
  const std::string dated = "<xf numFmtId=\"14\"/>";
  // The extra date style sits right after the formats, at index d.
  const std::size_t d = std::size(formats);
  const std::string s = std::to_string(d);
  xfs += dated;
  // The row probes a date style: 0 and -1 stay numbers, 1 is 1899-12-31, and 2958465.9 is
  // 9999-12-31 while 2958466 is past it. Shared and str texts, and the non-numeric "abc", keep
  // their text. t="n" 60 gives 1900-02-28, and style 99, beyond cellXfs, gives the raw value.
  const std::string valueRow =
      "<row><c s=\"" + s + "\"><v>0</v></c><c s=\"" + s + "\"><v>-1</v></c><c s=\"" + s +
      "\"><v>1</v></c><c s=\"" + s + "\"><v>2958465.9</v></c><c s=\"" + s +
      "\"><v>2958466</v></c><c s=\"" + s + "\" t=\"s\"><v>0</v></c><c s=\"" + s +
      "\" t=\"str\"><v>45356</v></c><c s=\"" + s + "\"><v>abc</v></c><c s=\"" + s +
      "\" t=\"n\"><v>60</v></c><c s=\"99\"><v>45356</v></c></row>";
  const std::string styles = std::string(kDeclaration) + "<styleSheet xmlns=\"" + kMainNS +
                             "\"><numFmts>" + numFmts + "</numFmts><cellXfs>" + xfs +
                             "</cellXfs></styleSheet>";
  auto got =
      readXLSX(SheetFile("d.xlsx", "<row>" + cells + "</row>" + valueRow,
                         {{"xl/styles.xml", styles},
                          {"xl/sharedStrings.xml", sharedStringsXML("<si><t>45356</t></si>")}}));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  // Row 1 must keep one cell per format, none dropped.
  ASSERT_EQ((*got)[0].size(), std::size(formats));
  for (std::size_t i = 0; i < std::size(formats); ++i) {
    SCOPED_TRACE(testing::Message()
                 << formats[i].id << " " << (formats[i].format ? formats[i].format : ""));
    EXPECT_EQ((*got)[0][i], formats[i].date ? "2024-03-05" : "45356.75");
  }
  EXPECT_EQ((*got)[1], (std::vector<std::string>{"0", "-1", "1899-12-31", "9999-12-31", "2958466",
                                                 "45356", "45356", "abc", "1900-02-28", "45356"}));
}

TEST_F(XLSXTest, RefusesWhatItCannotRead) {
  Put("text.xlsx", "Vendor,Total\nACME,12\n");
  test::WriteZip(P("nosheet.xlsx"),
                 {{"docProps/app.xml", "<Properties/>"}, {"xl/worksheets/notes.txt", "x"}});
  std::string manyCells;
  // 16385 cells without references run one column past XFD in the second row.
  for (int i = 0; i < 16385; ++i) manyCells += "<c><v>1</v></c>";
  std::string sparse;  // 611 rows of 16384 cells each unfold to more than ten million cells
  // 611 rows of 16384 columns make 10,010,624 cells, just over the 10,000,000 cap, while each
  // single row stays within its column limit.
  for (int i = 0; i < 611; ++i) sparse += "<row><c r=\"XFD1\"><v>1</v></c></row>";
  // Prefix of every error found while reading the sheet part.
  const std::string sheet = "could not read the Excel sheet: ";
  // The errors cover open, zip and folder failures, missing sheets, references past XFD, and
  // damaged parts with the parser's byte offset. A 40-letter reference is quoted in its message
  // cut to its first 24 characters plus "...".
  const struct {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"missing", P("missing.xlsx"),
       "not a readable Excel file: open " + P("missing.xlsx") + ": No such file or directory"},
      {"not a zip", P("text.xlsx"), "not a readable Excel file: not a zip archive"},
      {"a folder", P(""), "not a readable Excel file: read " + P("") + ": is a directory"},
      {"no sheet", P("nosheet.xlsx"), "the Excel file has no sheet"},
      {"beyond XFD", SheetFile("xfe.xlsx", R"(<row><c r="XFE1"><v>1</v></c></row>)"),
       sheet + R"(the cell "XFE1" lies beyond column XFD, the last column an Excel sheet has)"},
      {"a long reference",
       SheetFile("long.xlsx", "<row><c r=\"" + std::string(40, 'Q') + "1\"><v>1</v></c></row>"),
       sheet + "the cell \"" + std::string(24, 'Q') +
           "...\" lies beyond column XFD, the last column an Excel sheet has"},
      {"too many cells in a row", SheetFile("wide.xlsx", "<row/><row>" + manyCells + "</row>"),
       sheet + "row 2 has more than 16384 columns, more than an Excel sheet has"},
      {"too many cells", SheetFile("sparse.xlsx", sparse),
       sheet + "it holds more than 10,000,000 cells, more than this program reads"},
      {"damaged sheet", SheetFile("bad.xlsx", "<row><c></row>"),
       sheet + "xl/worksheets/sheet1.xml is damaged (start-end tags mismatch at byte 154)"},
      {"damaged shared texts",
       SheetFile("badsst.xlsx", "<row/>", {{"xl/sharedStrings.xml", "<sst><si>"}}),
       "could not read the Excel file's shared texts: xl/sharedStrings.xml is damaged (start-end tags mismatch at byte 8)"},
      {"damaged styles", SheetFile("badstyles.xlsx", "<row/>", {{"xl/styles.xml", ""}}),
       "could not read the Excel file's styles: xl/styles.xml is damaged (no document element found at byte 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readXLSX(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST_F(XLSXTest, StopsUnpackingAt64MiB) {
  // 64 MiB and one byte of white space inside the sheet pack into a small file.
  const std::string head = sheetXML("");
  // The 12-character closing tag </worksheet> is cut off, 64 MiB plus one space is inserted, and
  // the tag is closed again. The XML stays well formed, so only the unpacked size can fail.
  std::string padded =
      head.substr(0, head.size() - 12) + std::string((64u << 20) + 1, ' ') + "</worksheet>";
  test::WriteZip(P("bomb.xlsx"), {{"xl/worksheets/sheet1.xml", std::move(padded)}});
  // The archive is under 1 MiB on disk, so the limit applies to the unpacked size, not to the
  // file's.
  ASSERT_LT(fs::file_size(P("bomb.xlsx")), 1u << 20);
  auto got = readXLSX(P("bomb.xlsx"));
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error(),
      "could not read the Excel sheet: xl/worksheets/sheet1.xml unpacks to more than 64 MiB, more than this program reads");
}

// The reason is empty for this program's own output, for a hand-made copy of its six-part layout,
// for a file that is not a zip, and for a missing file. Otherwise it names extra sheets, formulas,
// or an entry outside the layout.
TEST_F(XLSXTest, TellsWhyAForeignWorkbookMayNotBeRewritten) {
  const std::string types =
      std::string(kDeclaration) +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
  // Builds a workbook part listing the given number of sheets, named S1, S2 and so on.
  auto workbook = [](int sheets) {
    std::string s = std::string(kDeclaration) + "<workbook xmlns=\"" + kMainNS + "\"><sheets>";
    for (int i = 1; i <= sheets; ++i) s += "<sheet name=\"S" + std::to_string(i) + "\"/>";
    return s + "</sheets></workbook>";
  };
  // The six parts of the program's own layout, with the given workbook part and sheet rows.
  auto six = [&](int sheets, const std::string& rows) {
    return std::vector<std::pair<std::string, std::string>>{
        {"[Content_Types].xml", types},        {"_rels/.rels", "<Relationships/>"},
        {"xl/workbook.xml", workbook(sheets)}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
        {"xl/styles.xml", "<styleSheet/>"},    {"xl/worksheets/sheet1.xml", sheetXML(rows)},
    };
  };
  ASSERT_TRUE(writeXLSX(P("own.xlsx"), {{"Vendor", "Total"}, {"ACME", "12"}}));
  test::WriteZip(P("six.xlsx"), six(1, "<row><c r=\"A1\"><v>1</v></c></row>"));
  test::WriteZip(P("two.xlsx"), six(2, ""));
  test::WriteZip(P("formula.xlsx"), six(1, "<row><c r=\"A1\"><f>1+1</f><v>2</v></c></row>"));
  // An f element with a prefix, even an empty one, still counts as a formula.
  test::WriteZip(P("formula2.xlsx"), six(1, "<row><c r=\"A1\"><x:f/><v>2</v></c></row>"));
  auto more = six(1, "<row><c r=\"A1\"><v>1</v></c></row>");
  more.emplace_back("docProps/app.xml", "<Properties/>");
  test::WriteZip(P("more.xlsx"), more);
  auto second = six(1, "");
  // workbook.xml lists only one sheet, so a second worksheet part is an entry outside the layout.
  second.emplace_back("xl/worksheets/sheet2.xml", sheetXML(""));
  test::WriteZip(P("second.xlsx"), second);
  // A file that is not a zip gives no reason, just like a missing one.
  Put("text.xlsx", "not a workbook");

  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"own.xlsx", ""},
      {"six.xlsx", ""},
      {"text.xlsx", ""},
      {"missing.xlsx", ""},
      {"two.xlsx",
       "this workbook has 2 sheets, and adding a row rewrites it with the first sheet only, so the others would be lost" +
           std::string(kAdvice)},
      {"formula.xlsx",
       "this workbook contains formulas, and adding a row rewrites it with their last results only, so the formulas would be lost" +
           std::string(kAdvice)},
      {"formula2.xlsx",
       "this workbook contains formulas, and adding a row rewrites it with their last results only, so the formulas would be lost" +
           std::string(kAdvice)},
      {"more.xlsx",
       R"(this workbook was saved by another program and holds more than this program keeps (such as formatting, pictures or document details; here "docProps/app.xml"), so rewriting it to add a row would lose them)" +
           std::string(kAdvice)},
      {"second.xlsx",
       R"(this workbook was saved by another program and holds more than this program keeps (such as formatting, pictures or document details; here "xl/worksheets/sheet2.xml"), so rewriting it to add a row would lose them)" +
           std::string(kAdvice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreignWorkbookReason(P(c.name)), c.want);
  }
}

// SpreadsheetRows counts the data rows below a header. A header-only or empty workbook gives 0,
// and the .xlsx extension is matched in any case. CSV and text files count non-blank lines after
// the first. A file that cannot be read, or does not exist, gives -1.
TEST_F(XLSXTest, CountsDataRows) {
  ASSERT_TRUE(writeXLSX(P("three.xlsx"), {{"A"}, {"1"}, {"2"}, {"3"}}));
  ASSERT_TRUE(writeXLSX(P("header.xlsx"), {{"A", "B"}}));
  ASSERT_TRUE(writeXLSX(P("empty.xlsx"), {}));
  ASSERT_TRUE(writeXLSX(P("UPPER.XLSX"), {{"A"}, {"1"}}));
  Put("rows.csv", "\xEF\xBB\xBFVendor,Total\nACME,1\nGlobex,2\n\n");
  Put("rows.txt", "  one\ntwo\nthree");
  Put("blank.csv", " \n\n ");
  Put("broken.xlsx", "Vendor,Total\nACME,1\n");
  const struct {
    const char* name;
    std::int64_t want;
  } cases[] = {
      {"three.xlsx", 3},   {"header.xlsx", 0},   {"empty.xlsx", 0}, {"UPPER.XLSX", 1},
      {"rows.csv", 2},     {"rows.txt", 2},      {"blank.csv", 0},  {"broken.xlsx", -1},
      {"missing.csv", -1}, {"missing.xlsx", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpreadsheetRows(P(c.name)), c.want);
  }
}

}  // namespace
}  // namespace korvo::formats
