// Excel workbooks: the rows of a workbook's first sheet, and the program's own one-sheet layout
// written whole beside the target and moved over it.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/dates.h"
#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "formats/read_file.h"
#include "formats/xlsx.h"
#include "formats/xlsx_internal.h"
#include "formats/xml.h"
#include "formats/zip.h"

namespace korvo::formats {

using xlsxpart::lowerFirst;
using xlsxpart::valueDate;
using namespace xlsxpart::limits;

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// No part is unpacked beyond this, whatever size the archive states: a small file can unpack
// to gigabytes.
constexpr std::size_t kMaxPart = static_cast<std::size_t>(kMaxWholeFile);
// The cells a sheet may unfold to, gaps included, so a hostile sheet cannot claim gigabytes of
// empty cells (about 320 MiB of empty texts at most).
constexpr std::size_t kMaxCells = 10'000'000;

constexpr std::string_view kSheetPart = "xl/worksheets/sheet1.xml";
constexpr std::string_view kSharedStringsPart = "xl/sharedStrings.xml";
constexpr std::string_view kStylesPart = "xl/styles.xml";
constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kSheetError = "could not read the Excel sheet: ";
constexpr std::string_view kInsteadAdvice =
    "; add the rows to a new .xlsx file or to a CSV file instead";

}  // namespace

namespace xlsxpart {

// A library's message inside our sentence: "Not a zip archive" reads "not a zip archive".
std::string lowerFirst(std::string_view message) {
  std::string text(message);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace xlsxpart

namespace {

// ---- Reading the archive ----

// An entry unpacked whole, with the entry's name in the reason when it cannot be.
std::expected<std::string, std::string> readEntry(const ZipReader& za, std::int64_t index) {
  auto out = za.Read(index, kMaxPart);
  if (out) return std::move(*out);
  const std::string name = za.Name(index);
  if (out.error().kind == UnpackError::Kind::kTooLarge) {
    return std::unexpected(name + " unpacks to more than 64 MiB, more than this program reads");
  }
  return std::unexpected(name + ": " + lowerFirst(out.error().reason));
}

// ---- XML helpers ----

// A string item or inline string: its own text elements joined, then the text of its runs.
std::string richText(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node t = node.first_child(); t; t = t.next_sibling()) {
    if (t.type() == pugi::node_element && LocalName(t.name()) == "t") AppendText(out, t);
  }
  for (pugi::xml_node r = node.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || LocalName(r.name()) != "r") continue;
    for (pugi::xml_node t = r.first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_element && LocalName(t.name()) == "t") AppendText(out, t);
    }
  }
  return out;
}

// Parses xml in place (the document points into it). No entity is expanded beyond the XML ones,
// and a text element holding only spaces keeps them.
std::expected<void, std::string> parseXML(pugi::xml_document& doc, std::string& xml,
                                          std::string_view part) {
  const pugi::xml_parse_result parsed = doc.load_buffer_inplace(
      xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) {
    return std::unexpected(base::Sprintf("%s is damaged (%s at byte %d)", part,
                                         lowerFirst(parsed.description()), parsed.offset));
  }
  return {};
}

template <class T>
std::optional<T> wholeNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- Styles: which cell formats show a date ----

bool builtInDateFormat(unsigned id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

// A number format code shows a date or time when it has a y, m, d, h or s token outside quoted
// text, escaped characters and [..] brackets (colours, locales, conditions).
bool dateFormatCode(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // an escaped character, a space as wide as it, or a fill character
    } else if (std::string_view("ymdhs").find(static_cast<char>(c | 0x20)) !=
               std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// For each cell format (the s attribute of a cell), whether it shows a date. Empty when the
// workbook has no styles part.
std::expected<std::vector<bool>, std::string> dateStyles(const ZipReader& za) {
  const std::int64_t index = za.Find(kStylesPart);
  if (index < 0) return std::vector<bool>{};
  const std::string prefix = "could not read the Excel file's styles: ";
  auto xml = readEntry(za, index);
  if (!xml) return std::unexpected(prefix + xml.error());
  pugi::xml_document doc;
  if (auto ok = parseXML(doc, *xml, kStylesPart); !ok) return std::unexpected(prefix + ok.error());
  const pugi::xml_node sheet = doc.document_element();
  std::unordered_map<unsigned, bool> custom;
  for (pugi::xml_node f = ChildNamed(sheet, "numFmts").first_child(); f; f = f.next_sibling()) {
    if (f.type() != pugi::node_element || LocalName(f.name()) != "numFmt") continue;
    if (auto id = wholeNumber<unsigned>(f.attribute("numFmtId").value())) {
      custom[*id] = dateFormatCode(f.attribute("formatCode").value());
    }
  }
  std::vector<bool> out;
  for (pugi::xml_node xf = ChildNamed(sheet, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
    if (xf.type() != pugi::node_element || LocalName(xf.name()) != "xf") continue;
    const unsigned id = wholeNumber<unsigned>(xf.attribute("numFmtId").value()).value_or(0);
    auto it = custom.find(id);
    out.push_back(it != custom.end() ? it->second : builtInDateFormat(id));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> sharedStrings(const ZipReader& za) {
  const std::int64_t index = za.Find(kSharedStringsPart);
  if (index < 0) return std::vector<std::string>{};
  const std::string prefix = "could not read the Excel file's shared texts: ";
  auto xml = readEntry(za, index);
  if (!xml) return std::unexpected(prefix + xml.error());
  pugi::xml_document doc;
  if (auto ok = parseXML(doc, *xml, kSharedStringsPart); !ok) {
    return std::unexpected(prefix + ok.error());
  }
  std::vector<std::string> out;
  for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling()) {
    if (si.type() == pugi::node_element && LocalName(si.name()) == "si") {
      out.push_back(richText(si));
    }
  }
  return out;
}

// ---- Dates ----

std::string isoDate(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

// A serial day number as YYYY-MM-DD, when the text is a number of the date range.
std::optional<std::string> serialDate(std::string_view text) {
  double n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Written so that NaN (which from_chars reads from "nan") fails too.
  if (!(n > 0 && n < kSerialEnd)) return std::nullopt;  // NOLINT(readability-simplify-boolean-expr)
  return isoDate(year_month_day(kEpoch + days(static_cast<std::int64_t>(n))));
}

}  // namespace

namespace xlsxpart {

// The date a value names, as parseDate reads it; the program's own YYYY-MM-DD form is read
// directly, which gives the same date without the general parser's cost.
std::optional<year_month_day> valueDate(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.size() == 10 && value[4] == '-' && value[7] == '-') {
    auto y = wholeNumber<int>(value.substr(0, 4));
    auto m = wholeNumber<unsigned>(value.substr(5, 2));
    auto d = wholeNumber<unsigned>(value.substr(8, 2));
    const bool digits = std::all_of(value.begin(), value.end(),
                                    [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
    if (digits && y && m && d) {
      const year_month_day ymd{std::chrono::year(*y), std::chrono::month(*m), std::chrono::day(*d)};
      if (ymd.ok()) return ymd;
    }
  }
  return base::parseDate(value);
}

}  // namespace xlsxpart

namespace {

// ---- The sheet ----

struct SheetReader {
  const std::vector<std::string>& shared;
  const std::vector<bool>& date_styles;
  std::size_t cells = 0;  // cells unfolded so far, gaps included

  std::expected<std::vector<std::string>, std::string> row(pugi::xml_node row, std::size_t number);
  std::string cellText(pugi::xml_node c) const;
};

// The column a reference names from its upper-case letters (A is 1), 0 when it has none,
// kMaxColumns + 1 when it lies beyond XFD.
std::size_t referenceColumn(std::string_view ref) {
  std::size_t col = 0;
  for (char ch : ref) {
    if (ch < 'A' || ch > 'Z') continue;
    col = col * 26 + static_cast<std::size_t>(ch - 'A' + 1);
    if (col > kMaxColumns) return kMaxColumns + 1;
  }
  return col;
}

std::string SheetReader::cellText(pugi::xml_node c) const {
  const std::string_view type = c.attribute("t").value();
  if (type == "inlineStr") return richText(ChildNamed(c, "is"));
  std::string value;
  AppendText(value, ChildNamed(c, "v"));
  if (type == "s") {
    if (auto i = wholeNumber<std::size_t>(value); i && *i < shared.size()) return shared[*i];
    return value;
  }
  if (type.empty() || type == "n") {
    const std::size_t style = wholeNumber<std::size_t>(c.attribute("s").value()).value_or(0);
    if (style < date_styles.size() && date_styles[style]) {
      if (auto date = serialDate(value)) return *date;
    }
  }
  return value;
}

std::expected<std::vector<std::string>, std::string> SheetReader::row(pugi::xml_node row,
                                                                      std::size_t number) {
  std::vector<std::string> out;
  std::size_t last = 0;
  for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || LocalName(c.name()) != "c") continue;
    const std::string_view ref = c.attribute("r").value();
    std::size_t col = referenceColumn(ref);
    if (col > kMaxColumns) {
      const std::string shown =
          ref.size() > 24 ? std::string(ref.substr(0, 24)) + "..." : std::string(ref);
      return std::unexpected(
          base::Sprintf("%sthe cell %q lies beyond column XFD, the last column an Excel sheet has",
                        kSheetError, shown));
    }
    if (col == 0) col = last + 1;
    if (col > kMaxColumns) {
      return std::unexpected(
          base::Sprintf("%srow %d has more than 16384 columns, more than an Excel sheet has",
                        kSheetError, number));
    }
    if (col > out.size()) {
      cells += col - out.size();
      if (cells > kMaxCells) {
        return std::unexpected(std::string(kSheetError) +
                               "it holds more than 10,000,000 cells, more than this program reads");
      }
      out.resize(col);
    }
    out[col - 1] = cellText(c);
    last = col;
  }
  return out;
}

// The index of the sheet to read: sheet1, else the first worksheet part; -1 when there is none.
std::int64_t sheetEntry(const ZipReader& za) {
  if (std::int64_t i = za.Find(kSheetPart); i >= 0) return i;
  const std::vector<std::string> names = za.Names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].starts_with("xl/worksheets/") && names[i].ends_with(".xml")) {
      return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

bool workbookPath(std::string_view path) {
  return path.size() >= 5 && base::EqualFoldASCII(path.substr(path.size() - 5), ".xlsx");
}

// The number of worksheets the workbook part lists, or 0 when it cannot be read.
std::size_t listedSheets(const ZipReader& za) {
  const std::int64_t index = za.Find(kWorkbookPart);
  if (index < 0) return 0;
  auto xml = readEntry(za, index);
  if (!xml) return 0;
  pugi::xml_document doc;
  if (!parseXML(doc, *xml, kWorkbookPart)) return 0;
  std::size_t n = 0;
  for (pugi::xml_node s = ChildNamed(doc.document_element(), "sheets").first_child(); s;
       s = s.next_sibling()) {
    if (s.type() == pugi::node_element && LocalName(s.name()) == "sheet") ++n;
  }
  return n;
}

// Whether the sheet's markup has a formula element (<f> or <prefix:f>). Read as text: a match
// inside a comment only makes the answer cautious.
bool hasFormula(std::string_view xml) {
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    std::size_t i = at + 1;
    std::size_t nameStart = i;
    while (i < xml.size() && xml[i] != '>' && xml[i] != '/' && xml[i] != ' ' && xml[i] != '\t' &&
           xml[i] != '\r' && xml[i] != '\n' && xml[i] != '<') {
      if (xml[i] == ':') nameStart = i + 1;
      ++i;
    }
    if (i == nameStart + 1 && xml[nameStart] == 'f' && i < xml.size() && xml[i] != '<') return true;
  }
  return false;
}

}  // namespace

std::expected<SheetRows, std::string> readXLSX(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return std::unexpected("not a readable Excel file: " + data.error().message);
  auto archive = ZipReader::FromBuffer(*data);
  if (!archive) return std::unexpected("not a readable Excel file: " + lowerFirst(archive.error()));
  const ZipReader& za = *archive;

  const std::int64_t index = sheetEntry(za);
  if (index < 0) return std::unexpected("the Excel file has no sheet");
  auto shared = sharedStrings(za);
  if (!shared) return std::unexpected(shared.error());
  auto styles = dateStyles(za);
  if (!styles) return std::unexpected(styles.error());
  auto xml = readEntry(za, index);
  if (!xml) return std::unexpected(std::string(kSheetError) + xml.error());
  pugi::xml_document doc;
  const std::string name = za.Name(index);
  if (auto ok = parseXML(doc, *xml, !name.empty() ? name : "the sheet"); !ok) {
    return std::unexpected(std::string(kSheetError) + ok.error());
  }

  SheetReader reader{.shared = *shared, .date_styles = *styles};
  SheetRows rows;
  const pugi::xml_node data_node = ChildNamed(doc.document_element(), "sheetData");
  for (pugi::xml_node r = data_node.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || LocalName(r.name()) != "row") continue;
    if (rows.size() == kMaxRows) {
      return std::unexpected(std::string(kSheetError) +
                             "it has more than 1,048,576 rows, more than an Excel sheet has");
    }
    auto row = reader.row(r, rows.size() + 1);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::string foreignWorkbookReason(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return "";
  auto archive = ZipReader::FromBuffer(*data);
  if (!archive) return "";
  const ZipReader& za = *archive;

  if (const std::size_t sheets = listedSheets(za); sheets > 1) {
    return base::Sprintf(
               "this workbook has %d sheets, and adding a row rewrites it with the first sheet only, so the others would be lost",
               sheets) +
           std::string(kInsteadAdvice);
  }
  const std::vector<std::string> names = za.Names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].starts_with("xl/worksheets/") || !names[i].ends_with(".xml")) continue;
    auto xml = readEntry(za, static_cast<std::int64_t>(i));
    if (xml && hasFormula(*xml)) {
      return "this workbook contains formulas, and adding a row rewrites it with their last results only, so the formulas would be lost" +
             std::string(kInsteadAdvice);
    }
  }
  static constexpr std::array<std::string_view, 6> kOwnParts = {
      "[Content_Types].xml",        "_rels/.rels",   "xl/workbook.xml",
      "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"};
  std::vector<std::string_view> seen;
  for (const std::string& name : names) {
    const bool own = std::find(kOwnParts.begin(), kOwnParts.end(), name) != kOwnParts.end();
    const bool again = std::find(seen.begin(), seen.end(), name) != seen.end();
    if (!own || again) {
      return base::Sprintf(
                 "this workbook was saved by another program and holds more than this program keeps (such as formatting, pictures or document details; here %q), so rewriting it to add a row would lose them",
                 name) +
             std::string(kInsteadAdvice);
    }
    seen.push_back(name);
  }
  return "";
}

std::int64_t SpreadsheetRows(const std::string& path) {
  if (workbookPath(path)) {
    auto rows = readXLSX(path);
    if (!rows) return -1;
    return rows->empty() ? 0 : static_cast<std::int64_t>(rows->size()) - 1;
  }
  auto data = ReadWholeFile(path);
  if (!data) return -1;
  const std::string_view text = base::TrimSpace(*data);
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace korvo::formats
