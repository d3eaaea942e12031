// Excel workbooks of one sheet: read the rows of a workbook, write the program's own layout
// (bold frozen header, date and money cells, column widths, auto filter), count data rows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/status.h"

namespace korvo::formats {

using SheetRows = std::vector<std::vector<std::string>>;

// The rows of the first sheet as texts. Shared and inline strings are resolved; a number cell
// styled with a date format reads as YYYY-MM-DD. Errors: "not a readable Excel file: ...",
// "the Excel file has no sheet", "could not read the Excel sheet: ...".
[[nodiscard]] std::expected<SheetRows, std::string> readXLSX(const std::string& path);

// Why rows may not be appended to this existing workbook by rewriting it ("" when they may):
// more than one sheet, formulas, or parts this program does not write. The sentence says which
// and suggests a new .xlsx or a CSV file.
[[nodiscard]] std::string foreignWorkbookReason(const std::string& path);

// Writes the whole workbook (row 1 is the header, whose names decide each column's kind) beside
// the target under a name unique to the process, then renames it over the target, keeping the
// permission bits of the file it replaces (0644 for a new one).
[[nodiscard]] Status writeXLSX(const std::string& path, const SheetRows& rows);

// Data rows of a spreadsheet: a workbook's rows less the header, another file's line feeds in its
// trimmed text; -1 when it cannot be read.
std::int64_t SpreadsheetRows(const std::string& path);

}  // namespace korvo::formats
