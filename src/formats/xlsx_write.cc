// Writing the program's own one-sheet workbook: six parts built as text, zipped in memory,
// written beside the target and moved over it.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "formats/xlsx.h"
#include "formats/xlsx_internal.h"
#include "formats/zip.h"
#include "sysutil/files.h"

namespace korvo::formats {

using xlsxpart::lowerFirst;
using xlsxpart::valueDate;
using namespace xlsxpart::limits;

namespace {

using std::chrono::days;
using std::chrono::year_month_day;

// ---- Writing ----

enum class Kind : std::uint8_t { kText, kDate, kMoney };

// Digits, ASCII letters and the underscore count as inside a word; every other byte ends one,
// including each byte of a non-ASCII character, so "Preis€total" still holds "total" as a whole
// word.
bool wordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A money column's name holds one of these as a whole word, in any letter case.
bool moneyHeader(std::string_view header) {
  // Every occurrence of every word is tried: in "Subtotal" the "total" at position 3 follows the
  // word character 'b' and fails, but "subtotal" itself then matches; "Summary" fails because
  // "sum" is followed by 'm'.
  static constexpr std::string_view kWords[] = {"total", "amount",   "price",   "cost", "tax",
                                                "vat",   "subtotal", "balance", "sum",  "paid",
                                                "fee",   "charge",   "due"};
  // Only ASCII letters are lowered, so byte positions in lower line up with header.
  const std::string lower = base::ToLowerASCII(header);
  for (std::string_view w : kWords) {
    // The search restarts one byte past each hit, so in "totals total" the first hit fails on the
    // trailing 's' and the second, at position 7, passes.
    for (std::size_t at = lower.find(w); at != std::string::npos; at = lower.find(w, at + 1)) {
      const bool before = at == 0 || !wordChar(lower[at - 1]);
      const bool after = at + w.size() == lower.size() || !wordChar(lower[at + w.size()]);
      if (before && after) return true;
    }
  }
  return false;
}

// "date" is looked for first and as any substring, not a whole word, so "Due date" is a date
// column though "due" is a money word, and "Updated" is a date column as well.
Kind columnKind(std::string_view header) {
  if (base::ToLower(header).find("date") != std::string::npos) return Kind::kDate;
  if (moneyHeader(header)) return Kind::kMoney;
  return Kind::kText;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A money value as a plain decimal number, in the unambiguous forms only: digits, or digits
// grouped by commas in threes, each with an optional decimal part. "12,50" or "1.234,56" could
// mean either of two amounts and stay text, and so does a value with more significant digits
// than a number cell keeps exactly.
std::optional<std::string> moneyNumber(std::string_view value) {
  std::string_view s = base::TrimSpace(value);
  // Currency signs and spaces are stripped from the front, repeatedly and in any mix, so "$ 1,200"
  // and "€€5" both reach the digits; a sign must come after them: "$-5" reads as -5, but "-$5"
  // stays text because a digit must follow the sign.
  while (true) {
    if (s.starts_with("$") || s.starts_with(" ")) {
      s.remove_prefix(1);
    } else if (s.starts_with("\xC2\xA3")) {  // £
      s.remove_prefix(2);
    } else if (s.starts_with("\xE2\x82\xAC")) {  // €
      s.remove_prefix(3);
    } else {
      break;
    }
  }
  // plain collects the sign, the digits without their commas and the decimal part, in the form
  // from_chars reads.
  std::string plain;
  std::size_t i = 0;
  // A leading '+' is kept here and skipped just before parsing, since from_chars does not accept
  // it.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) plain += s[i++];
  const std::size_t intStart = i;
  while (i < s.size() && digit(s[i])) plain += s[i++];
  // The digits before any comma; none at all, as in ".50" or "$abc", means text.
  const std::size_t firstGroup = i - intStart;
  if (firstGroup == 0) return std::nullopt;
  // Thousands grouping: the first group has one to three digits and every later group exactly
  // three, so "1,234,567.8" passes while "1234,567", "12,50" and "1,2345" are text.
  if (i < s.size() && s[i] == ',') {
    if (firstGroup > 3) return std::nullopt;
    while (i < s.size() && s[i] == ',') {
      ++i;
      std::size_t n = 0;
      // Reading stops at a fourth digit so that an overlong group is seen (n becomes 4) and
      // refused, not read as a group of three followed by more text.
      while (i < s.size() && digit(s[i]) && n < 4) {
        plain += s[i++];
        ++n;
      }
      if (n != 3) return std::nullopt;
    }
  }
  // Any number of decimals may follow a point, but "5." with none is text.
  if (i < s.size() && s[i] == '.') {
    plain += s[i++];
    std::size_t n = 0;
    while (i < s.size() && digit(s[i])) {
      plain += s[i++];
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  // Anything left over, such as letters, a second point, a trailing currency sign or an inner
  // space, keeps the value text.
  if (i != s.size()) return std::nullopt;
  // Significant digits run from the first nonzero digit to the last digit, trailing zeros
  // included: "0012.50" counts 4, and "1,234,567,890,123.45" counts 15, the most that passes.
  std::size_t significant = 0;
  bool leading = true;
  for (char c : plain) {
    if (!digit(c)) continue;
    if (c != '0') leading = false;
    if (!leading) ++significant;
  }
  if (significant > 15) return std::nullopt;
  double n = 0;
  const char* begin = plain.data() + (plain[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, plain.data() + plain.size(), n);
  if (ec != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
  if (n == 0) n = 0;  // no "-0"
  char buf[64];
  // Fixed notation with the shortest digits that read back as the same value, so "1,200.50" is
  // written as 1200.5 and "0012" as 12; a value needing more than the 64-byte buffer, such as one
  // with dozens of zeros after the point, fails here and stays text.
  auto [out, ec2] = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::fixed);
  if (ec2 != std::errc()) return std::nullopt;
  return std::string(buf, out);
}

// The one replacement character for both disallowed control bytes and malformed or non-character
// UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The character reference for an ASCII character that needs one, U+FFFD for a control character
// XML does not allow, or "".
std::string_view asciiEscape(unsigned char c) {
  // Markup characters and both quote marks become references; tab, line feed and carriage return
  // are written as references too, which keeps a reader's line-end handling from turning a
  // carriage return into a line feed.
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '\t':
      return "&#x9;";
    case '\n':
      return "&#xA;";
    case '\r':
      return "&#xD;";
    default:
      // Printable ASCII and DEL return "" and are copied unchanged by the caller.
      return c < 0x20 ? kReplacement : std::string_view();
  }
}

// Text as XML character data. Characters XML 1.0 does not allow (control characters other than
// tab, line feed and carriage return, U+FFFE, U+FFFF, bytes that are not UTF-8) become U+FFFD,
// so the workbook always opens.
void appendEscaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Bytes are copied in runs: nothing is appended until a byte needs replacing, so "a<b" appends
  // "a", then "&lt;", and the final "b" only after the loop.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::string_view ref;
    std::size_t len = 1;
    if (c < 0x80) {
      ref = asciiEscape(c);
    } else {
      // A zero length marks a byte that does not start a valid sequence; that one byte is replaced
      // and scanning resumes at the next byte.
      len = base::ValidUTF8Length(p + i, n - i);
      if (len == 0) {
        len = 1;
        ref = kReplacement;
      } else if (len == 3 && c == 0xEF && p[i + 1] == 0xBF &&
                 (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) {
        ref = kReplacement;
      }
    }
    if (!ref.empty()) {
      out.append(s.data() + run, i - run);
      out += ref;
      run = i + len;
    }
    i += len;
  }
  out.append(s.data() + run, n - run);
}

// 24 bytes hold the 20 digits of the largest 64-bit value.
void appendNumber(std::string& out, std::size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Column names count from 1 with no zero digit: 1 is "A", 26 is "Z", 27 is "AA"; for 28, 27 % 26
// gives 'B', then n becomes 1 and puts 'A' in front, giving "AB". 0 gives "".
std::string columnLetters(std::size_t n) {
  std::string s;
  for (; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

constexpr std::string_view kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The Default for "rels" covers both relationship parts and the three Overrides cover the
// workbook, sheet and styles parts that writeXLSX zips; a new part needs its own entry here.
std::string contentTypesXML() {
  return std::string(kDeclaration) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
         "</Types>";
}

// The package's one relationship marks xl/workbook.xml as the main document.
std::string packageRelsXML() {
  return std::string(kDeclaration) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"" +
         std::string(kRelNS) + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
}

// The sheet's r:id "rId1" is resolved through xl/_rels/workbook.xml.rels, where rId1 targets
// worksheets/sheet1.xml; the two strings must change together.
std::string workbookXML() {
  return std::string(kDeclaration) + "<workbook xmlns=\"" + std::string(kMainNS) + "\" xmlns:r=\"" +
         std::string(kRelNS) +
         "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
}

// Relationship ids are scoped to their own part, so this rId1 is unrelated to the one in
// _rels/.rels; rId2 links the styles part, which workbook.xml never names.
std::string workbookRelsXML() {
  return std::string(kDeclaration) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"" +
         std::string(kRelNS) +
         "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
         "<Relationship Id=\"rId2\" Type=\"" +
         std::string(kRelNS) + "/styles\" Target=\"styles.xml\"/></Relationships>";
}

// Cell formats by position: 0 default, 1 header (bold), 2 date, 3 money, 4 text.
std::string stylesXML() {
  // The s attribute sheetXML writes on each cell is a position in cellXfs, so inserting or
  // reordering entries changes how every cell looks, and each count attribute must equal the
  // entries after it; date cells use the custom format 164 defined first, and headers take the
  // bold font 1.
  return std::string(kDeclaration) + "<styleSheet xmlns=\"" + std::string(kMainNS) + "\">" +
         "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
         "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
         "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
         "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
         "<borders count=\"1\"><border/></borders>"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
         "<cellXfs count=\"5\">"
         "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
         "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
         "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" applyAlignment=\"1\"><alignment horizontal=\"left\"/></xf>"
         "<xf numFmtId=\"4\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         "<xf numFmtId=\"49\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" applyAlignment=\"1\"><alignment horizontal=\"left\"/></xf>"
         "</cellXfs>"
         "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
         "</styleSheet>";
}

// A first pass sizes the output and finds the widest row, which sets the column count, so rows of
// different lengths are allowed.
std::string sheetXML(const SheetRows& rows) {
  std::size_t columns = 0;
  std::size_t cells = 0;
  std::size_t bytes = 0;
  for (const auto& row : rows) {
    columns = std::max(columns, row.size());
    cells += row.size();
    for (const std::string& v : row) bytes += v.size();
  }
  std::vector<std::string> letters(columns);
  std::vector<Kind> kinds(columns, Kind::kText);
  std::vector<std::size_t> longest(columns, 0);
  for (std::size_t c = 0; c < columns; ++c) {
    letters[c] = columnLetters(c + 1);
    // A column's kind comes from its header cell alone; columns beyond the header row's width, and
    // every column when there are no rows, stay text.
    if (!rows.empty() && c < rows[0].size()) kinds[c] = columnKind(rows[0][c]);
  }
  for (const auto& row : rows) {
    // Widths are measured in bytes, so a non-ASCII character counts as two to four.
    for (std::size_t c = 0; c < row.size(); ++c) longest[c] = std::max(longest[c], row[c].size());
  }

  std::string out;
  // The markup of a cell and of a row, about 60 and 20 bytes, and some room for escapes.
  out.reserve(bytes + bytes / 8 + cells * 64 + rows.size() * 24 + columns * 64 + 1024);
  out += kDeclaration;
  out += "<worksheet xmlns=\"";
  out += kMainNS;
  out += "\" xmlns:r=\"";
  out += kRelNS;
  // The frozen pane keeps row 1, the headers, in view while the rows below scroll.
  out +=
      "\"><sheetViews><sheetView workbookViewId=\"0\">"
      "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
      "</sheetView></sheetViews>";
  if (columns > 0) {
    out += "<cols>";
    for (std::size_t c = 0; c < columns; ++c) {
      out += "<col min=\"";
      appendNumber(out, c + 1);
      out += "\" max=\"";
      appendNumber(out, c + 1);
      out += "\" width=\"";
      // Width is the longest value plus 2, kept between 10 and 60: a 3-byte column gets 10, a
      // 30-byte one 32, a 100-byte one 60.
      appendNumber(out, std::clamp<std::size_t>(longest[c] + 2, 10, 60));
      out += "\" customWidth=\"1\"/>";
    }
    out += "</cols>";
  }
  out += "<sheetData>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "<row r=\"";
    appendNumber(out, r + 1);
    out += "\">";
    const auto& row = rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string& v = row[c];
      // An empty value writes no cell at all; its row element is still written, so row numbers and
      // the filter range are unaffected.
      if (v.empty()) continue;
      out += "<c r=\"";
      out += letters[c];
      appendNumber(out, r + 1);
      // Every header cell is bold text whatever its column's kind, so a header such as "Total" is
      // never turned into a number.
      if (r == 0) {
        out += "\" s=\"1\" t=\"inlineStr\"><is><t>";
        appendEscaped(out, v);
        out += "</t></is></c>";
        continue;
      }
      if (kinds[c] == Kind::kDate) {
        // A date cell needs a value that valueDate reads as a real calendar day and whose day
        // count from kEpoch falls in [kFirstSafeSerial, kSerialEnd); any other value in a date
        // column falls through and is written as text.
        if (auto d = valueDate(v); d && d->ok()) {
          const std::int64_t serial = (sys_days(*d) - kEpoch).count();
          if (serial >= kFirstSafeSerial && serial < static_cast<std::int64_t>(kSerialEnd)) {
            out += "\" s=\"2\"><v>";
            appendNumber(out, static_cast<std::size_t>(serial));
            out += "</v></c>";
            continue;
          }
        }
      } else if (kinds[c] == Kind::kMoney) {
        // A money cell holds the decimal text from moneyNumber; a value it refuses falls through
        // to text.
        if (auto n = moneyNumber(v)) {
          out += "\" s=\"3\"><v>";
          out += *n;
          out += "</v></c>";
          continue;
        }
      }
      // Inline strings keep all text inside this one part, so the package needs no shared-strings
      // part; xml:space="preserve" keeps leading and trailing spaces of data values.
      out += "\" s=\"4\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
      appendEscaped(out, v);
      out += "</t></is></c>";
    }
    out += "</row>";
  }
  out += "</sheetData>";
  if (columns > 0) {
    // The filter runs from the header cell A1 to the last column and last row: 3 columns and 10
    // rows give "A1:C10". Columns above zero means rows is not empty, so the range ends at row 1
    // or later.
    out += "<autoFilter ref=\"A1:";
    out += letters[columns - 1];
    appendNumber(out, rows.size());
    out += "\"/>";
  }
  out += "</worksheet>";
  return out;
}

// A light deflate level: on a 10,000-row sheet it writes about five times faster than the
// default level, into a file about a fifth larger; the parts inside are the same.
constexpr int kDeflateLevel = 3;

// name points at a string literal and is handed to the zip builder as an entry path.
struct Part {
  const char* name;
  std::string xml;
};

// The parts as a zip archive in memory, each deflate-compressed, in the given order.
std::expected<std::string, std::string> zipArchive(const std::vector<Part>& parts) {
  std::vector<ZipEntry> entries;
  entries.reserve(parts.size());
  for (const Part& part : parts) entries.push_back({part.name, part.xml});
  auto bytes = ZipDeflated(entries, kDeflateLevel);
  if (bytes) return bytes;
  // An empty error means the archive was built but not read back, and gets a sentence of its own.
  if (bytes.error().empty()) return std::unexpected("could not build the workbook in memory");
  // lowerFirst lets the library's message continue the sentence after the colon.
  return std::unexpected("could not build the workbook: " + lowerFirst(bytes.error()));
}

}  // namespace

// The widest row decides the column count; both limits are checked before any XML is built, so an
// oversized sheet costs no work and leaves the target untouched.
Status writeXLSX(const std::string& path, const SheetRows& rows) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  if (rows.size() > kMaxRows) {
    return korvo::Fail(base::Sprintf(
        "the sheet would have %d rows, more than the 1,048,576 an Excel sheet holds; add the rows to a new .xlsx file or to a CSV file instead",
        rows.size()));
  }
  if (columns > kMaxColumns) {
    return korvo::Fail(base::Sprintf(
        "the sheet would have %d columns, more than the 16384 an Excel sheet holds", columns));
  }
  // ZipDeflated keeps this order, so [Content_Types].xml is the archive's first entry.
  const std::vector<Part> parts = {
      {"[Content_Types].xml", contentTypesXML()},
      {"_rels/.rels", packageRelsXML()},
      {"xl/workbook.xml", workbookXML()},
      {"xl/_rels/workbook.xml.rels", workbookRelsXML()},
      {"xl/styles.xml", stylesXML()},
      {"xl/worksheets/sheet1.xml", sheetXML(rows)},
  };
  auto bytes = zipArchive(parts);
  // A failure here comes before anything is written, so the existing file at path stays as it was.
  if (!bytes) return korvo::Fail(bytes.error());

  // Beside the target under a name unique to the process and call, flushed, then renamed over
  // it: a reader never sees half a workbook, and two writers never share a temporary file.
  return sysutil::ReplaceFileAtomic(path, *bytes, 0644, sysutil::ModeRule::kKeepExisting);
}

}  // namespace korvo::formats
