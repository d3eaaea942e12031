// Dates as people and documents write them, read by a list of fixed layouts.
#include "base/dates.h"

#include <array>
#include <chrono>
#include <optional>
#include <re2/re2.h>
#include <string>
#include <string_view>

#include "base/text.h"

namespace korvo::base {
namespace {

using std::chrono::year_month_day;

// Strips English ordinal suffixes before any layout is tried, so "March 3rd, 2024" reads as "March
// 3, 2024". The match ignores case ("3RD"), and the word boundaries leave "3rdx" untouched.
const RE2& ordinalRE() {
  static const RE2 re(R"((?i)\b(\d{1,2})(st|nd|rd|th)\b)");
  return re;
}

// Abbreviations are the first three letters of these names, so "Sep" matches September but "Sept
// 5, 2024" fails, because the layout then expects a blank where the text has "t".
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// One or two digits (exactly two when fixed), as a layout's day or month field reads them.
std::optional<int> takeNumber(std::string_view& text, bool fixed) {
  // Whenever two digits are available they are both taken, even when the field is not fixed, so
  // "12" is twelve and never 1 followed by "2".
  const auto digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };
  if (!digit(0)) return std::nullopt;
  if (!digit(1)) {
    if (fixed) return std::nullopt;
    int v = text[0] - '0';
    text.remove_prefix(1);
    return v;
  }
  int v = (text[0] - '0') * 10 + (text[1] - '0');
  text.remove_prefix(2);
  return v;
}

// Takes exactly n digits, or fails without consuming anything.
std::optional<int> takeDigits(std::string_view& text, std::size_t n) {
  if (text.size() < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  text.remove_prefix(n);
  return v;
}

// Compares ignoring case, trying months in calendar order. "May" is the same in both its full and
// its short form.
std::optional<int> takeMonthName(std::string_view& text, bool full) {
  for (std::size_t m = 0; m < kMonthNames.size(); ++m) {
    std::string_view name = full ? kMonthNames[m] : kMonthNames[m].substr(0, 3);
    if (text.size() >= name.size() && base::EqualFoldASCII(text.substr(0, name.size()), name)) {
      text.remove_prefix(name.size());
      return static_cast<int>(m) + 1;
    }
  }
  return std::nullopt;
}

void skipBlanks(std::string_view& text) {
  while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
}

// Only the lower bounds are checked here; year_month_day::ok() rejects days past the month's end,
// so 2023-02-29 fails while 2024-02-29 passes. A field the layout never set stays 0 and fails
// here.
std::optional<year_month_day> makeDate(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                     std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Reads the whole text in one layout written with the reference date Monday 2 January 2006:
// 2006 and 06 the year, 01 and 1 the month, January and Jan its name, 02 and 2 the day.
std::optional<year_month_day> parseLayout(std::string_view layout, std::string_view text) {
  int y = 0;
  int m = 0;
  int d = 0;
  while (!layout.empty()) {
    std::optional<int> v;
    int* into = nullptr;
    // "2006" must be tested before the bare "2" of the day branch below; otherwise a year would be
    // read as day 2 followed by the literal "006".
    if (layout.starts_with("January") || layout.starts_with("Jan")) {
      const bool full = layout.starts_with("January");
      layout.remove_prefix(full ? 7 : 3);
      v = takeMonthName(text, full);
      into = &m;
    } else if (layout.starts_with("2006")) {
      layout.remove_prefix(4);
      v = takeDigits(text, 4);
      into = &y;
    } else if (layout.starts_with("06")) {
      layout.remove_prefix(2);
      v = takeDigits(text, 2);
      // Two-digit years pivot at 69: "69" to "99" become 1969 to 1999, and "00" to "68" become
      // 2000 to 2068, so "24" gives 2024.
      if (v) *v += *v >= 69 ? 1900 : 2000;
      into = &y;
    } else if (layout.starts_with("01") || layout.starts_with("1")) {
      const bool fixed = layout[0] == '0';
      layout.remove_prefix(fixed ? 2 : 1);
      v = takeNumber(text, fixed);
      // An out-of-range month fails this layout, which lets parseDate fall through to the
      // day-first layouts. The day's range is left to makeDate.
      if (v && (*v < 1 || *v > 12)) v.reset();
      into = &m;
    } else if (layout.starts_with("02") || layout.starts_with("2")) {
      const bool fixed = layout[0] == '0';
      layout.remove_prefix(fixed ? 2 : 1);
      v = takeNumber(text, fixed);
      into = &d;
    } else if (layout[0] == ' ') {
      // A blank in the layout stands for any run of blanks.
      if (!text.empty() && text[0] != ' ') return std::nullopt;
      skipBlanks(layout);
      skipBlanks(text);
      continue;
    } else {
      // Separators such as "-", "/", "," and "." must match the text character for character.
      if (text.empty() || text[0] != layout[0]) return std::nullopt;
      layout.remove_prefix(1);
      text.remove_prefix(1);
      continue;
    }
    if (!v) return std::nullopt;
    *into = *v;
  }
  // Leftover text rejects the layout, so "2024-03-04 extra" matches no layout at all.
  if (!text.empty()) return std::nullopt;
  return makeDate(y, m, d);
}

// A full RFC 3339 date and time; the calendar date as written, whatever the offset.
std::optional<year_month_day> parseRFC3339Date(std::string_view text) {
  auto y = takeDigits(text, 4);
  if (!y || !text.starts_with('-')) return std::nullopt;
  text.remove_prefix(1);
  auto m = takeDigits(text, 2);
  if (!m || !text.starts_with('-')) return std::nullopt;
  text.remove_prefix(1);
  auto d = takeDigits(text, 2);
  if (!d || !text.starts_with('T')) return std::nullopt;
  text.remove_prefix(1);
  auto hh = takeNumber(text, false);
  if (!hh || *hh > 23 || !text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  auto mm = takeDigits(text, 2);
  if (!mm || *mm > 59 || !text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  auto ss = takeDigits(text, 2);
  if (!ss || *ss > 59) return std::nullopt;
  // Fractional seconds are optional, may follow "." or ",", need at least one digit, and are
  // discarded.
  if (text.size() >= 2 && (text[0] == '.' || text[0] == ',') && text[1] >= '0' && text[1] <= '9') {
    text.remove_prefix(1);
    while (!text.empty() && text[0] >= '0' && text[0] <= '9') text.remove_prefix(1);
  }
  if (text == "Z") return makeDate(*y, *m, *d);
  // The offset must be exactly "+HH:MM" or "-HH:MM". It is checked but never applied, so
  // "2024-03-04T23:30:00-05:00" gives 4 March, although in UTC it is already 5 March.
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  text.remove_prefix(1);
  auto oh = takeDigits(text, 2);
  text.remove_prefix(1);
  auto om = takeDigits(text, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  return makeDate(*y, *m, *d);
}

// Month-first forms before day-first ones; an empty entry stands for RFC 3339.
constexpr std::string_view kDateLayouts[] = {
    "2006-01-02",     "2006/01/02",      "01/02/2006",   "1/2/2006",       "01-02-2006",
    "1-2-2006",       "January 2, 2006", "Jan 2, 2006",  "January 2 2006", "Jan 2 2006",
    "2 January 2006", "2 Jan 2006",      "Jan. 2, 2006", "02 Jan 2006",    "",
    "01/02/06",       "1/2/06",          "02/01/2006",   "2/1/2006",       "02-01-2006",
    "2-1-2006",       "02.01.2006",      "2.1.2006",     "02/01/06",       "2/1/06"};

}  // namespace

// The first layout that reads the whole trimmed text wins. For example, "7/8/09" fails
// "01/02/2006" (two digits are required), fails "1/2/2006" (a four-digit year is required) and
// fails "01/02/06", then matches "1/2/06" and gives 8 July 2009.
std::optional<year_month_day> parseDate(std::string_view text) {
  std::string s(base::TrimSpace(text));
  RE2::GlobalReplace(&s, ordinalRE(), R"(\1)");
  for (std::string_view layout : kDateLayouts) {
    auto d = layout.empty() ? parseRFC3339Date(s) : parseLayout(layout, s);
    if (d) return d;
  }
  return std::nullopt;
}

}  // namespace korvo::base
