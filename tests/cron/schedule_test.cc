/*
 * Table tests for the five-field cron matcher. matchesCron checks an expression against a
 * broken-down time, and matchField checks one field against a value and that field's lower bound.
 * CronProblem returns the reason an expression can never run, or an empty string when it is sound.
 */
#include "cron/schedule.h"

#include <gtest/gtest.h>

namespace korvo::cron {
namespace {

std::tm At(int min, int hour, int mday, int mon1, int wday) {
  std::tm t{};
  t.tm_min = min;
  t.tm_hour = hour;
  t.tm_mday = mday;
  // tm_mon counts from 0, so At takes the month from 1 and subtracts one. The weekday is set by
  // hand, not computed from the date.
  t.tm_mon = mon1 - 1;
  t.tm_wday = wday;
  return t;
}

// When both day-of-month and weekday are restricted, both must match. Named days and months, a
// step after a range, and any field count other than five all fail. Extra blanks and tabs between
// fields are accepted.
TEST(MatchesCron, GoodAndBadExpressions) {
  struct Case {
    const char* expr;
    std::tm at;
    bool want;
  } const cases[] = {
      {"*/15 * * * *", At(0, 3, 1, 1, 0), true},
      {"*/15 * * * *", At(45, 3, 1, 1, 0), true},
      {"*/15 * * * *", At(50, 3, 1, 1, 0), false},
      {"*/0 * * * *", At(0, 3, 1, 1, 0), false},
      {"*/x * * * *", At(0, 3, 1, 1, 0), false},
      {"*/-1 * * * *", At(0, 3, 1, 1, 0), false},
      {"0 8 * * 1-5", At(0, 8, 14, 12, 1), true},   // Monday
      {"0 8 * * 1-5", At(0, 8, 19, 12, 5), true},   // Friday
      {"0 8 * * 1-5", At(0, 8, 20, 12, 6), false},  // Saturday
      {"0 8 * * 1-5", At(1, 8, 14, 12, 1), false},
      {"0 8 * * 0", At(0, 8, 13, 12, 0), true},    // Sunday is 0
      {"0 8 * * 7", At(0, 8, 13, 12, 0), false},   // and 7 is nothing
      {"0 8 1 * 1", At(0, 8, 1, 6, 1), true},      // a first that is a Monday
      {"0 8 1 * 1", At(0, 8, 1, 7, 3), false},     // a first that is not
      {"0 8 1 * 1", At(0, 8, 8, 6, 1), false},     // a Monday that is not a first
      {"*/2 * */3 * *", At(4, 0, 4, 1, 0), true},  // day steps count from 1
      {"*/2 * */3 * *", At(4, 0, 3, 1, 0), false},
      {"5,10,20 * * * *", At(10, 0, 1, 1, 0), true},
      {"5,10, 20 * * * *", At(10, 0, 1, 1, 0), false},  // a blank splits the field: 6 fields
      {"0-10/2 * * * *", At(4, 0, 1, 1, 0), false},     // no step after a range
      {"0 8 * * mon", At(0, 8, 14, 12, 1), false},      // no names
      {"0 8 * jan *", At(0, 8, 14, 1, 1), false},
      {"0 8 * *", At(0, 8, 14, 12, 1), false},      // 4 fields
      {"0 8 * * * *", At(0, 8, 14, 12, 1), false},  // 6 fields
      {"", At(0, 8, 14, 12, 1), false},
      {"  0\t8  *  * *  ", At(0, 8, 14, 12, 1), true},
      {"* * * * *", At(59, 23, 31, 12, 6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(matchesCron(c.expr, c.at), c.want);
  }
}

TEST(MatchField, RangesListsAndSteps) {
  struct Case {
    const char* field;
    int value, min;
    bool want;
  } const cases[] = {
      {"*", 7, 0, true},    {"*/5", 6, 1, true},  {"*/5", 5, 1, false},  {"3-5", 5, 0, true},
      {"3-5", 6, 0, false}, {"5-3", 4, 0, false}, {"1,x,3", 3, 0, true}, {"1,x,3", 2, 0, false},
      {"-3", 3, 0, false},  {" 4 ", 4, 0, true},  {"04", 4, 0, true},    {"4.0", 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Every row uses 99 as the upper bound, so only the lower bound varies.
    EXPECT_EQ(matchField(c.field, c.value, c.min, 99), c.want);
  }
}

// An empty result means the schedule is sound. Otherwise the message quotes the field and says
// whether the field count, the step, the characters or the range is at fault.
TEST(CronProblem, SaysWhyAScheduleNeverRuns) {
  struct Case {
    const char* expr;
    const char* want;
  } const cases[] = {
      {"0 8 * * 1-5", ""},
      {"*/15 * * * *", ""},
      {"0 8 * *",
       R"(the schedule "0 8 * *" has 4 field(s); it needs 5: minute hour day-of-month month weekday, for example "0 8 * * 1-5")"},
      {"0 0 8 * * *",
       R"(the schedule "0 0 8 * * *" has 6 field(s); it needs 5: minute hour day-of-month month weekday, for example "0 8 * * 1-5")"},
      {"*/0 * * * *",
       R"(the minute field "*/0" has a step that is not a whole number of 1 or more)"},
      {"0 8 * * mon-fri",
       R"(the weekday field "mon-fri" is not made of numbers (names of days and months and steps after a range are not understood: use 0-6 for Sunday to Saturday and 1-12 for the months))"},
      {"0 8 * * 7", R"(the weekday field "7" goes outside 0-6)"},
      {"0 24 * * *", R"(the hour field "24" goes outside 0-23)"},
      {"0 8 0 * *", R"(the day of the month field "0" goes outside 1-31)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(CronProblem(c.expr), c.want);
  }
}

}  // namespace
}  // namespace korvo::cron
