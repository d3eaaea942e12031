// Pieces shared by the workbook reader and writer: Excel's limits and day numbers, and the
// small text helpers both sides use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::formats::xlsxpart {

namespace limits {
using std::chrono::sys_days;
// Excel's own limits: column XFD and row 1,048,576.
constexpr std::size_t kMaxColumns = 16384;
constexpr std::size_t kMaxRows = 1048576;
// Serial day numbers count from 30 December 1899; 2958466 would be the year 10000.
constexpr double kSerialEnd = 2958466;
// Excel counts a 29 February 1900 that never was, so its dates before 1 March 1900 (serial 61)
// differ from ours by a day; such dates are written as text.
constexpr std::int64_t kFirstSafeSerial = 61;
constexpr sys_days kEpoch = sys_days(std::chrono::year(1899) / 12 / 30);
}  // namespace limits

// A library's message inside our sentence: "Not a zip archive" reads "not a zip archive".
std::string lowerFirst(std::string_view message);

// The date a cell value names: the program's own YYYY-MM-DD form directly, else as parseDate
// reads it.
std::optional<std::chrono::year_month_day> valueDate(std::string_view value);

}  // namespace korvo::formats::xlsxpart
