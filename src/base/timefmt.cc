// Time formatting on the C library's calendar functions.
#include "base/timefmt.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace korvo::base {
namespace {

std::time_t seconds(std::chrono::system_clock::time_point t) {
  // Floors to whole seconds, so a time before the epoch rounds down: half a second before it
  // becomes -1.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::string formatOffset(long gmtoff) {
  // A zero offset is written Z. Any other offset is written as hours and minutes, with leftover
  // seconds dropped: 3600 gives +01:00 and -19800 gives -05:30.
  if (gmtoff == 0) return "Z";
  const char sign = gmtoff < 0 ? '-' : '+';
  const long minutes = std::labs(gmtoff) / 60;
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return buf.data();
}

}  // namespace

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t s = seconds(t);
  std::tm out{};
  localtime_r(&s, &out);
  return out;
}

std::tm UTCTime(std::chrono::system_clock::time_point t) {
  const std::time_t s = seconds(t);
  std::tm out{};
  gmtime_r(&s, &out);
  return out;
}

std::string FormatTime(const char* format, const std::tm& t) {
  std::array<char, 64> buf{};
  // strftime returns 0 when the result and its terminator do not fit in 64 bytes, so an oversized
  // result is an empty string.
  return std::string(buf.data(), std::strftime(buf.data(), buf.size(), format, &t));
}

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  const std::tm local = LocalTime(t);
  return FormatTime("%Y-%m-%dT%H:%M:%S", local) + formatOffset(local.tm_gmtoff);
}

}  // namespace korvo::base
