/*
 * Parses and checks five-field schedule expressions. fields splits on blanks; matchesCron needs
 * exactly five fields and tests each against its calendar value with matchField. CronProblem walks
 * the same fields through fieldProblem to say in words why one cannot fully match. Matching never
 * consults a field's maximum, so only CronProblem flags numbers out of range.
 */
#include "cron/schedule.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace korvo::cron {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits on runs of blank characters, so extra blanks never yield empty fields; " 0  8 * * 1-5"
// gives five fields.
std::vector<std::string_view> fields(std::string_view expression) {
  std::vector<std::string_view> out;
  std::string_view s = base::TrimSpace(expression);
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < s.size() && !isBlank(s[i])) {
      ++i;
    }
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// At most 9 digits, so the value fits an int; trailing text is rejected, so "5x" and "" give
// nothing.
std::optional<int> wholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct FieldSpec {
  const char* name;
  int min;
  int max;
};
// Ordered as the expression's fields and as the values array in matchesCron; weekday 0 is Sunday.
constexpr std::array<FieldSpec, 5> kFields = {{{"minute", 0, 59},
                                               {"hour", 0, 23},
                                               {"day of the month", 1, 31},
                                               {"month", 1, 12},
                                               {"weekday", 0, 6}}};

// Follows matchField's grammar: "" for a field that parses within range, else a sentence naming
// the field.
std::string fieldProblem(std::string_view field, const FieldSpec& spec) {
  if (field == "*") return "";
  if (field.starts_with("*/")) {
    auto n = wholeNumber(field.substr(2));
    if (!n || *n < 1) {
      return base::Sprintf("the %s field %q has a step that is not a whole number of 1 or more",
                           spec.name, field);
    }
    return "";
  }
  for (const std::string& raw : base::Split(field, ",")) {
    const std::string_view item = base::TrimSpace(raw);
    const std::size_t dash = item.find('-');
    // A single number is treated as the range a-a, so one comparison covers both forms: "1-5"
    // gives a=1, b=5 and "7" gives a=b=7.
    auto a = wholeNumber(dash == std::string_view::npos ? item : item.substr(0, dash));
    auto b = dash == std::string_view::npos ? a : wholeNumber(item.substr(dash + 1));
    if (!a || !b) {
      return base::Sprintf(
          "the %s field %q is not made of numbers (names of days and months and steps after a range are not understood: use 0-6 for Sunday to Saturday and 1-12 for the months)",
          spec.name, field);
    }
    // *a > *b catches reversed ranges such as "5-1", which matchField would never match.
    if (*a < spec.min || *b > spec.max || *a > *b) {
      return base::Sprintf("the %s field %q goes outside %d-%d", spec.name, field, spec.min,
                           spec.max);
    }
  }
  return "";
}

}  // namespace

bool matchField(std::string_view field, int value, int minimum, int /*maximum*/) {
  if (field == "*") return true;
  if (field.starts_with("*/")) {
    auto n = wholeNumber(field.substr(2));
    if (!n || *n < 1) return false;
    return (value - minimum) % *n == 0;
  }
  for (const std::string& raw : base::Split(field, ",")) {
    const std::string_view item = base::TrimSpace(raw);
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (auto v = wholeNumber(item); v && *v == value) return true;
      continue;
    }
    // Only the first dash splits, so in "1-5/2" the text "5/2" fails to parse and that item is
    // passed over.
    auto a = wholeNumber(item.substr(0, dash));
    auto b = wholeNumber(item.substr(dash + 1));
    if (a && b && *a <= value && value <= *b) return true;
  }
  return false;
}

bool matchesCron(std::string_view expression, const std::tm& t) {
  const std::vector<std::string_view> f = fields(expression);
  if (f.size() != 5) return false;
  // tm_mon runs 0-11, so one is added to compare with the 1-12 month field. Every field must
  // match, so a restricted day of the month and a restricted weekday must both hold.
  const int values[5] = {t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_wday};
  for (std::size_t i = 0; i < 5; ++i) {
    if (!matchField(f[i], values[i], kFields[i].min, kFields[i].max)) return false;
  }
  return true;
}

bool matchesCron(std::string_view expression, TimePoint t) {
  // The point is read as local calendar time, so schedules follow local clock time.
  return matchesCron(expression, base::LocalTime(t));
}

std::string CronProblem(std::string_view expression) {
  const std::vector<std::string_view> f = fields(expression);
  // The count is checked first, since the per-field checks need exactly five.
  if (f.size() != 5) {
    return base::Sprintf(
        "the schedule %q has %d field(s); it needs 5: minute hour day-of-month month weekday, for example \"0 8 * * 1-5\"",
        base::TrimSpace(expression), f.size());
  }
  for (std::size_t i = 0; i < 5; ++i) {
    if (std::string p = fieldProblem(f[i], kFields[i]); !p.empty()) return p;
  }
  return "";
}

}  // namespace korvo::cron
