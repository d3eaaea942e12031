// Message formatting with the verbs our messages use: %s %d %q %v %w %t %.0f %.1f and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace korvo::base {

// The nil value: %v prints it as <nil>.
struct Nil {};

// One argument of Sprintf. It borrows text: keep the referenced string alive for the call.
class Arg {
 public:
  using Value = std::variant<Nil, bool, std::int64_t, std::uint64_t, double, std::string_view,
                             std::chrono::nanoseconds>;

  Arg(Nil) : v_(Nil{}) {}
  Arg(std::nullptr_t) : v_(Nil{}) {}
  Arg(bool b) : v_(b) {}
  Arg(const char* s) : v_(std::string_view(s ? s : "")) {}
  Arg(std::string_view s) : v_(s) {}
  Arg(const std::string& s) : v_(std::string_view(s)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Arg(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Arg(T i)
      : v_(static_cast<std::uint64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(float f) : v_(static_cast<double>(f)) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats like Go's fmt.Sprintf for the verbs above:
//   %s text as it is; %d a whole number; %q Quote(text); %v and %w the plain form (text as it is,
//   numbers by FormatNumber, true/false, <nil>, durations by FormatDuration); %t true or false;
//   %.Nf a number with N decimals; %% a percent sign.
// A missing argument prints %!v(MISSING), a verb that does not fit its argument %!d(string=x),
// and arguments left over are listed at the end as %!(EXTRA string=x), as Go does.
std::string SprintfArgs(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, {Arg(args)...});
}

// %q: the text in double quotes with backslashes, quotes and control characters escaped
// (\a \b \f \n \r \t \v, other control and non-printable characters as \x.. or \u....),
// and each invalid UTF-8 byte as \x.. — the form of Go's strconv.Quote.
std::string Quote(std::string_view text);

// %v of a number: the shortest text that reads back as the same double, with an exponent
// when the number is 1e6 or larger, or smaller than 1e-4 (1e+06, 1.5e-05, 123456, 0.001).
std::string FormatNumber(double value);

// %.Nf: the number rounded to N decimals (%.0f, %.1f).
std::string FormatFixed(double value, int decimals);

// A duration in Go's compact form: 0s, 1.5s, 1m0s, 30m0s, 1h2m3s, 250ms, 1.5µs, 12ns.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace korvo::base
