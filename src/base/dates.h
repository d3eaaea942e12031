// Dates as people and documents write them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace korvo::base {

// The date a text names, in the forms people and documents write (month-first forms before
// day-first ones, so 03/04/2024 is the 4th of March and 25/12/2024 Christmas); nullopt when
// none fits exactly.
std::optional<std::chrono::year_month_day> parseDate(std::string_view text);

}  // namespace korvo::base
