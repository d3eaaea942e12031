// Five-field schedule expressions: minute hour day-of-month month weekday (Sunday = 0).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "cron/clock.h"

namespace korvo::cron {

// Whether the expression holds at the calendar time t (tm_min, tm_hour, tm_mday, tm_mon 0-11,
// tm_wday). Anything but exactly 5 fields never matches; a restricted day of the month and a
// restricted weekday must both hold.
bool matchesCron(std::string_view expression, const std::tm& t);
// The same at a point in time, read in local time.
bool matchesCron(std::string_view expression, TimePoint t);

// One field: "*", "*/N" (N >= 1, counted from minimum), or a comma list of numbers and ranges
// "a-b". Names, a step after a range and anything that is not a number never match. maximum is
// not consulted.
bool matchField(std::string_view field, int value, int minimum, int maximum);

// Why the expression can never (or not fully) match, as a sentence for the person: wrong number
// of fields, a step of 0, a name, a number out of range; "" when it is sound.
std::string CronProblem(std::string_view expression);

}  // namespace korvo::cron
