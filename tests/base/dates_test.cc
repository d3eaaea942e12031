#include "base/dates.h"

#include <chrono>

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

using std::chrono::year_month_day;

year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

TEST(Dates, ReadsWrittenForms) {
  struct Case {
    const char* text;
    int y;  // 0: does not parse
    unsigned m;
    unsigned d;
  } const cases[] = {
      {"2024-03-05", 2024, 3, 5},
      {"2024/03/05", 2024, 3, 5},
      {"2024/3/5", 0, 0, 0},       // the year-first forms want two-digit months and days
      {"03/04/2024", 2024, 3, 4},  // month first wins when both fit
      {"3/4/2024", 2024, 3, 4},
      {"03-04-2024", 2024, 3, 4},
      {"25/12/2024", 2024, 12, 25},  // no month 25: day first
      {"25-12-2024", 2024, 12, 25},
      {"25.12.2024", 2024, 12, 25},
      {"5.1.2024", 2024, 1, 5},
      {"02/29/2024", 2024, 2, 29},
      {"29/02/2023", 0, 0, 0},
      {"31/02/2024", 0, 0, 0},
      {"13/13/2024", 0, 0, 0},
      {"00/10/2024", 0, 0, 0},
      {"  March 3rd, 2024 ", 2024, 3, 3},
      {"march 3 2024", 2024, 3, 3},
      {"MAR 3, 2024", 2024, 3, 3},
      {"Feb. 10, 2025", 2025, 2, 10},
      {"31st December 2024", 2024, 12, 31},
      {"3 Sep 2024", 2024, 9, 3},
      {"03 Sep 2024", 2024, 9, 3},
      {"March  5,   2024", 2024, 3, 5},  // runs of blanks
      {"Sept 3, 2024", 0, 0, 0},         // neither the full name nor three letters
      {"March 32, 2024", 0, 0, 0},
      {"2024-03-05T23:30:00-08:00", 2024, 3, 5},  // the date as written, not in UTC
      {"2024-03-05T10:00:00.123Z", 2024, 3, 5},
      {"2024-03-05T24:00:00Z", 0, 0, 0},
      {"2024-03-05T10:00:00", 0, 0, 0},
      {"03/04/24", 2024, 3, 4},
      {"12/31/69", 1969, 12, 31},
      {"1/2/68", 2068, 1, 2},
      {"25/12/99", 1999, 12, 25},
      {"2024-03-05 and more", 0, 0, 0},
      {"1st of May 2024", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseDate(c.text);
    if (c.y == 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, ymd(c.y, c.m, c.d));
    }
  }
}

}  // namespace
}  // namespace korvo::base
