// Formatting points in time: strftime forms and RFC 3339 with the zone offset.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace korvo::base {

// The local and the UTC calendar time of a point, to the second.
std::tm LocalTime(std::chrono::system_clock::time_point t);
std::tm UTCTime(std::chrono::system_clock::time_point t);

// strftime with a format of at most a few fields.
std::string FormatTime(const char* format, const std::tm& t);

// "2026-12-15T08:00:00+01:00", or "...Z" where local time is UTC.
std::string RFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace korvo::base
