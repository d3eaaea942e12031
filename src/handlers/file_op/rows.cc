// The file step's add_row: one row into an Excel workbook or a CSV file, tidied, checked against
// its source document and against the rows already there.
#include <chrono>
#include <expected>
#include <fmt/format.h>
#include <mutex>
#include <re2/re2.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/dates.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "formats/csv.h"
#include "formats/xlsx.h"
#include "handlers/ai_call/answer_checks.h"
#include "handlers/file_op/internal.h"
#include "handlers/payload.h"
#include "sysutil/files.h"

namespace korvo::handlers::fileop {
namespace {

using Texts = std::vector<std::string>;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// A payload list as texts in their plain form; anything but a list is an empty list.
Texts textList(const nlohmann::json& payload, std::string_view key) {
  Texts out;
  const nlohmann::json* list = payload::Find(payload, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const nlohmann::json& v : *list) out.push_back(base::FormatJSONValue(v));
  return out;
}

std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string formatDate(std::chrono::year_month_day d, std::string_view format) {
  const int y = static_cast<int>(d.year());
  const unsigned m = static_cast<unsigned>(d.month());
  const unsigned day = static_cast<unsigned>(d.day());
  if (format == "DD/MM/YYYY") return fmt::format("{:02}/{:02}/{:04}", day, m, y);
  if (format == "MM/DD/YYYY") return fmt::format("{:02}/{:02}/{:04}", m, day, y);
  return fmt::format("{:04}-{:02}-{:02}", y, m, day);
}

// Replaces the value only when the label's removal leaves something.
void stripLabel(std::string& value, const RE2& label) {
  std::string v = value;
  RE2::Replace(&v, label, "");
  std::string trimmed(base::TrimSpace(v));
  if (!trimmed.empty()) value = std::move(trimmed);
}

// Vendor names lose a trailing "- Receipt"-style label, invoice numbers a leading "Invoice No."
// label, and dates are written in one format. For a workbook a date is written as YYYY-MM-DD
// whatever the format: the cell holds the date itself, and 05/03/2024 would be read back month
// first, filing every day up to the 12th under the wrong month.
void tidyDates(const Texts& headers, Texts& values, std::string_view date_format, bool workbook) {
  static const RE2 kTrailingLabel(
      R"((?i)\s+[-–—:]\s*(?:receipt|invoice|statement|bill|tax invoice|sales receipt)\s*$)");
  static const RE2 kLeadingLabel(
      R"((?i)^(?:invoice|inv|receipt|statement|bill)(?:\s+(?:number|no\.?|num|#)|\s*[:#]|\s+)\s*)");
  std::string format(base::TrimSpace(date_format));
  for (char& c : format) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const bool keepDates = format == "KEEP" || format == "NONE" || format == "AS_IS";
  for (std::size_t i = 0; i < headers.size() && i < values.size(); ++i) {
    const std::string h = lowerTrim(headers[i]);
    if (containsAny(h, {"vendor", "merchant", "company", "seller"})) {
      stripLabel(values[i], kTrailingLabel);
    } else if (containsAny(h, {"invoice", "receipt", "bill no", "bill number"})) {
      stripLabel(values[i], kLeadingLabel);
    } else if (h.find("date") != std::string::npos && !keepDates) {
      if (auto d = base::parseDate(base::TrimSpace(values[i]))) {
        values[i] = formatDate(*d, workbook ? std::string_view() : std::string_view(format));
      }
    }
  }
}

// The header positions named by unique_by (trimmed, any case), in unique_by's order.
std::vector<std::size_t> keyColumns(const Texts& headers, const Texts& unique_by) {
  std::vector<std::size_t> out;
  for (const std::string& key : unique_by) {
    const std::string k = lowerTrim(key);
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (lowerTrim(headers[i]) == k) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

// True when unique_by names key columns and none of them has a value.
bool blankKeys(const Texts& headers, const Texts& values, const Texts& unique_by) {
  if (unique_by.empty()) return false;
  for (std::size_t i : keyColumns(headers, unique_by)) {
    if (i < values.size() && !base::TrimSpace(values[i]).empty()) return false;
  }
  return true;
}

// White space runs as one space, trimmed, lower-cased.
std::string normalise(std::string_view s) { return base::ToLower(base::CollapseSpace(s)); }

// A CSV file as it is on disk: its rows (empty when it cannot be read or parsed), and whether it
// has text whose last line lacks its line break.
struct CSVFile {
  formats::SheetRows rows;
  bool unterminated = false;
};

CSVFile readCSV(const std::string& path) {
  auto data = formats::ReadWholeFile(path);
  if (!data) return {};
  CSVFile file;
  std::string_view text = *data;
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  file.unterminated = !text.empty() && text.back() != '\n';
  if (auto records = formats::ReadCSVRecords(text)) file.rows = std::move(*records);
  return file;
}

// Whether a row with the same key values is among the rows already there. The header row is
// compared like any other.
bool findRow(const formats::SheetRows& existing, const Texts& headers, const Texts& values,
             const Texts& unique_by) {
  std::vector<std::size_t> keys;
  for (std::size_t i : keyColumns(headers, unique_by)) {
    if (i < values.size()) keys.push_back(i);
  }
  if (keys.empty()) return false;
  std::vector<std::string> wanted;
  wanted.reserve(keys.size());
  for (std::size_t i : keys) wanted.push_back(normalise(values[i]));
  for (const Texts& row : existing) {
    bool same = true;
    for (std::size_t k = 0; k < keys.size() && same; ++k) {
      same = keys[k] < row.size() && !wanted[k].empty() && normalise(row[keys[k]]) == wanted[k];
    }
    if (same) return true;
  }
  return false;
}

// A plain number such as 12, -3.5 or 1,234.50: safe in a spreadsheet even with a leading sign.
bool plainNumber(std::string_view s) {
  static const RE2 kNumber(R"([-+]?(?:\d[\d,]*(?:\.\d*)?|\.\d+))");
  return RE2::FullMatch(s, kNumber);
}

// The fields as a CSV record with standard quoting. A text that a spreadsheet would run as a
// formula gets a leading apostrophe first.
std::string csvRecord(const Texts& fields) {
  Texts guarded = fields;
  for (std::string& field : guarded) {
    if (!field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos &&
        !plainNumber(field)) {
      field.insert(0, 1, '\'');
    }
  }
  return formats::CSVRecord(guarded);
}

Status appendCSV(const std::string& path, const CSVFile& file, const Texts& headers,
                 const Texts& values) {
  const bool existed = sysutil::LinkKind(path).has_value();
  std::string content;
  if (!existed) {
    content = kBOM;
    if (!headers.empty()) content += csvRecord(headers);
  } else if (file.unterminated) {
    // Otherwise the new row would run on from the last line's final field.
    content = "\n";
  }
  content += csvRecord(values);
  if (auto wrote = WriteFile(path, content, /*append=*/true); !wrote) {
    return korvo::Fail(wrote.error().message);
  }
  return {};
}

// A workbook's rows for the duplicate check and the rewrite, read once. A file that is not
// there reads as no rows; one this program did not write is refused before anything else.
struct Workbook {
  std::expected<formats::SheetRows, std::string> rows;
  std::string refusal;
};

Workbook readWorkbook(const std::string& path) {
  if (!sysutil::LinkKind(path)) return {formats::SheetRows{}, ""};
  if (std::string reason = formats::foreignWorkbookReason(path); !reason.empty()) {
    return {formats::SheetRows{}, std::move(reason)};
  }
  return {formats::readXLSX(path), ""};
}

Status appendXLSX(const std::string& path, formats::SheetRows rows, const Texts& headers,
                  const Texts& values) {
  if (rows.empty() && !headers.empty()) rows.push_back(headers);
  rows.push_back(values);
  return formats::writeXLSX(path, rows);
}

// One lock for every add_row of the process: a workbook's read and rewrite, and a CSV file's
// duplicate check and append, never interleave with another row's.
std::mutex& rowsLock() {
  static std::mutex mu;
  return mu;
}

Output addRow(const Step& step, const Texts& headers, Texts values) {
  std::lock_guard lock(rowsLock());
  if (Status made = MakeParents(step.resolved); !made) {
    return FailedStep("file_op/add_row: " + made.error());
  }
  // Other processes (a schedule, a second dashboard, `korvo run`) add rows to the same file: the
  // lock file beside it is held from the read to the rename, as the secrets store does.
  auto file_lock = sysutil::FileLock::Acquire(step.resolved + ".lock");
  if (!file_lock) return FailedStep("file_op/add_row: " + file_lock.error());
  const bool workbook = base::ToLowerASCII(step.resolved).ends_with(".xlsx");
  tidyDates(headers, values, payload::String(step.payload, "date_format").value_or(""), workbook);
  const Texts unique_by = textList(step.payload, "unique_by");
  if (blankKeys(headers, values, unique_by)) {
    return FailedStep("file_op/add_row: " + base::Join(unique_by, " and ") +
                      " came out empty, so this does not look like a real row; it was not added");
  }
  Workbook book;
  if (workbook) {
    book = readWorkbook(step.resolved);
    if (!book.refusal.empty()) return FailedStep("file_op/add_row: " + book.refusal);
  }
  static const formats::SheetRows kNone;
  const CSVFile csv = workbook ? CSVFile{} : readCSV(step.resolved);
  const formats::SheetRows& existing = !workbook ? csv.rows : book.rows ? *book.rows : kNone;
  if (findRow(existing, headers, values, unique_by)) {
    return FailedStep("file_op/add_row: already in the spreadsheet (same " +
                      base::Join(unique_by, " and ") + "), so it was not added again");
  }
  if (workbook && !book.rows) return FailedStep("file_op/add_row: " + book.rows.error());
  Status written = workbook ? appendXLSX(step.resolved, std::move(*book.rows), headers, values)
                            : appendCSV(step.resolved, csv, headers, values);
  if (!written) return FailedStep("file_op/add_row: " + written.error());
  return {.Success = true, .Data = "appended 1 row to " + step.target};
}

}  // namespace

Output AddRow(const Step& step) {
  const Texts headers = textList(step.payload, "headers");
  Texts values = textList(step.payload, "values");
  if (values.empty()) {
    return FailedStep("file_op/add_row: payload.values is required (one entry per column)");
  }
  for (std::string& v : values) v = step.pc.Resolve(v);
  const std::optional<std::string> source = payload::String(step.payload, "must_appear_in");
  if (source && !base::TrimSpace(*source).empty()) {
    const std::string document = step.pc.Resolve(*source);
    const std::string missing =
        notInDocument(headers, values, textList(step.payload, "check_columns"), document);
    if (!missing.empty())
      return FailedStep("file_op/add_row: " + missing + ", so the row was not added");
  }
  return addRow(step, headers, std::move(values));
}

}  // namespace korvo::handlers::fileop
