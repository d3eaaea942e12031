// Checks that message formatting prints what Go's fmt and strconv print for the same input.
#include "base/format.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

using namespace std::chrono_literals;

// These feed the cases where formatting must print NaN, +Inf and -Inf instead of digits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain ascii keeps single quotes", "it's ok", R"("it's ok")"},
      {"windows path", R"(C:\Users\me\file.txt)", R"("C:\\Users\\me\\file.txt")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"newline and tab", "a\nb\tc", R"("a\nb\tc")"},
      {"named control escapes", "\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"escape sequence", "\x1b[0m", R"("\x1b[0m")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"invalid byte", "a\xff.", R"("a\xff.")"},
      {"overlong encoding is two bad bytes", "\xc0\xaf", R"("\xc0\xaf")"},
      {"truncated sequence", "\xe6\x97", R"("\xe6\x97")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"accented letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"cjk", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\""},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"paragraph separator", "\xe2\x80\xa9", R"("\u2029")"},
      {"zero width joiner", "\xe2\x80\x8d", R"("\u200d")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"noncharacter", "\xef\xb7\x90", R"("\ufdd0")"},
      {"noncharacter at the end of the plane", "\xef\xbf\xbe", R"("\ufffe")"},
      {"noncharacter in another plane", "\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},
      {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

// FormatNumber prints the shortest digits that read back as the same double. It switches to
// exponent form, with at least two exponent digits, when the decimal exponent is below -4 or at
// least 6. So 999999.5 (exponent 5) stays plain, while 1234567 (exponent 6) becomes 1.234567e+06
// and 0.00001 becomes 1e-05.
TEST(FormatNumberTest, ShortestRoundTripWithGoExponentRule) {
  struct Case {
    double value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.value), c.want);
  }
}

TEST(FormatFixedTest, RoundsExactlyToDecimals) {
  struct Case {
    double value;
    int decimals;
    std::string want;
  };
  const std::vector<Case> cases = {
      {3.14159, 2, "3.14"},
      {3.14159, 0, "3"},
      {2.5, 0, "2"},  // an exact tie goes to the even digit
      {3.5, 0, "4"},
      {0.125, 2, "0.12"},
      {1.005, 2, "1.00"},  // 1.005 is stored slightly below itself
      {0.05, 1, "0.1"},    // and 0.05 slightly above
      {-0.04, 1, "-0.0"},
      {7, 3, "7.000"},
      {1e21, 1, "1000000000000000000000.0"},
      {0.1, 20, "0.10000000000000000555"},
      {0.1, -1, "0.1"},  // negative decimals ask for the shortest exact form
      {1e21, -1, "1000000000000000000000"},
      {kNaN, 2, "NaN"},
      {kInf, 2, "+Inf"},
      {-kInf, 0, "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFixed(c.value, c.decimals), c.want);
  }
}

// FormatDuration matches Go's Duration.String. Below one second it uses a single small unit with a
// fraction. From one second up it writes h, m and s from the largest unit present downward, so 60s
// is 1m0s and 1h is 1h0m0s. Both extremes of the nanosecond count print in full.
TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {250ms, "250ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1001ms, "1.001s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-12ns, "-12ns"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// One Sprintf check; the call runs while the table is built, so got already holds its output.
struct SprintfCase {
  std::string_view name;
  std::string got;
  std::string want;
};

// Each row is compared under its own name, so a failing row can be told apart from the others.
void expectAll(const std::vector<SprintfCase>& cases) {
  for (const SprintfCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Each verb gets the kind of argument it takes: %v the default form, %s text and %d integers. A
// char counts as its number and a duration as its nanoseconds, while %w prints like %s. Doubles
// under %v follow FormatNumber's exponent rule, and precision on %s cuts by characters, not bytes.
TEST(SprintfTest, VerbsOnFittingArguments) {
  // A named std::string checks that an lvalue string is taken as well as literals and views.
  const std::string owned = "owned";
  expectAll({
      {"literal text only", Sprintf("no verbs"), "no verbs"},
      {"percent", Sprintf("100%%"), "100%"},
      {"several verbs", Sprintf("%s=%d (%v)", "a", 1, true), "a=1 (true)"},
      {"string", Sprintf("[%s]", owned), "[owned]"},
      {"string view", Sprintf("%v", std::string_view("view")), "view"},
      {"wrapped cause", Sprintf("open: %w", "denied"), "open: denied"},
      {"quoted", Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {"signed", Sprintf("%d", -7), "-7"},
      {"smallest int64", Sprintf("%d", std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"largest uint64", Sprintf("%v", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"char is a number", Sprintf("%d", 'A'), "65"},
      {"double", Sprintf("%v", 1.5), "1.5"},
      {"double with exponent", Sprintf("%v", 1e6), "1e+06"},
      {"small double", Sprintf("%v", 0.000015), "1.5e-05"},
      {"float", Sprintf("%v", 0.5f), "0.5"},
      {"infinity", Sprintf("%v", -kInf), "-Inf"},
      {"bool", Sprintf("%t/%v", false, true), "false/true"},
      {"nil", Sprintf("%v", nullptr), "<nil>"},
      {"nil struct", Sprintf("%v", Nil{}), "<nil>"},
      {"duration", Sprintf("%v", 1500ms), "1.5s"},
      {"duration as text", Sprintf("%s", 90s), "1m30s"},
      {"duration quoted", Sprintf("%q", 1s), R"("1s")"},
      {"duration nanoseconds", Sprintf("%d", 1500ms), "1500000000"},
      {"fixed default precision", Sprintf("%f", 1.5), "1.500000"},
      {"fixed zero decimals", Sprintf("%.0f", 2.5), "2"},
      {"fixed one decimal", Sprintf("%.1f", 0.25), "0.2"},
      {"fixed of an integer", Sprintf("%.2f", 3), "3.00"},
      {"fixed without digits", Sprintf("%.f", 2.7), "3"},
      {"general with precision", Sprintf("%.2v", 1234.0), "1.2e+03"},
      {"precision cuts text by runes", Sprintf("%.4s", "caf\xc3\xa9s"), "caf\xc3\xa9"},
      {"non-ascii text after a verb", Sprintf("%d\xc2\xb0", 5), "5\xc2\xb0"},
      {"initializer list", SprintfArgs("%s-%d", {"a", 1}), "a-1"},
  });
}

// These rows follow Go's flag rules. - beats 0, zero padding goes after the sign, %v ignores +,
// and width counts characters. Precision on %d is a minimum digit count, so .0 with the value 0
// prints no digit. NaN and Inf pad with spaces only. * takes width or precision from the next
// argument, where a negative width means left-align and a non-number gives BADWIDTH or BADPREC.
TEST(SprintfTest, FlagsWidthAndPrecision) {
  expectAll({
      {"zero padded", Sprintf("%02d", 5), "05"},
      {"zero padded negative keeps sign first", Sprintf("%05d", -42), "-0042"},
      {"plus sign", Sprintf("%+d", 5), "+5"},
      {"space sign", Sprintf("% d", 5), " 5"},
      {"plus ignored by %v", Sprintf("%+v", 5), "5"},
      {"right aligned text", Sprintf("[%5s]", "ab"), "[   ab]"},
      {"left aligned text", Sprintf("[%-5s]", "ab"), "[ab   ]"},
      {"minus wins over zero", Sprintf("[%-05d]", 7), "[7    ]"},
      {"width counts runes", Sprintf("[%3s]", "\xc3\xa9"), "[  \xc3\xa9]"},
      {"digits precision", Sprintf("%.3d", 7), "007"},
      {"zero with zero precision", Sprintf("[%.0d]", 0), "[]"},
      {"zero precision keeps width", Sprintf("[%3.0d]", 0), "[   ]"},
      {"fixed with width", Sprintf("[%5.1f]", 3.14159), "[  3.1]"},
      {"zero padded negative fixed", Sprintf("%08.3f", -3.14159), "-003.142"},
      {"zero padded fixed", Sprintf("%06.2f", 1.5), "001.50"},
      {"nan is never zero padded", Sprintf("[%06.2f]", kNaN), "[   NaN]"},
      {"infinity keeps its sign", Sprintf("[%06v]", kInf), "[  +Inf]"},
      {"padded bool", Sprintf("[%6t]", true), "[  true]"},
      {"padded nil", Sprintf("[%-6v]", nullptr), "[<nil> ]"},
      {"padded duration", Sprintf("[%5v]", 2s), "[   2s]"},
      {"ascii only quote", Sprintf("%+q", "caf\xc3\xa9"), R"("caf\u00e9")"},
      {"backquoted", Sprintf("%#q", R"(a\b)"), R"(`a\b`)"},
      {"backquote impossible", Sprintf("%#q", "a`b"), R"("a`b")"},
      {"width from argument", Sprintf("[%*d]", 4, 42), "[  42]"},
      {"negative width from argument", Sprintf("[%*d]", -4, 42), "[42  ]"},
      {"precision from argument", Sprintf("%.*f", 2, 3.14159), "3.14"},
      {"width argument not a number", Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {"precision argument not a number", Sprintf("%.*d", 1.5, 42), "%!(BADPREC)42"},
  });
}

// Faults show up in the output instead of failing the call. A wrong type gives %!verb(type=value)
// with Go type names and keeps any flags. A missing argument gives MISSING, and leftover arguments
// give one EXTRA list after the text. A trailing % or bare flags give NOVERB, and %% takes no
// argument.
TEST(SprintfTest, ReportsMismatchedMissingAndExtraArguments) {
  expectAll({
      {"number verb on text", Sprintf("%d", "abc"), "%!d(string=abc)"},
      {"bool verb on int", Sprintf("%t", 1), "%!t(int=1)"},
      {"text verb on unsigned", Sprintf("%s", 5u), "%!s(uint=5)"},
      {"number verb on double", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {"number verb on bool", Sprintf("%d", true), "%!d(bool=true)"},
      {"text verb on nil", Sprintf("%s", nullptr), "%!s(<nil>)"},
      {"duration shows nanoseconds in a report", Sprintf("%t", 2s),
       "%!t(time.Duration=2000000000)"},
      {"unknown verb", Sprintf("%z", "x"), "%!z(string=x)"},
      {"non-ascii verb", Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(int=1)"},
      {"report keeps flags", Sprintf("%+s", 5), "%!s(int=+5)"},
      {"missing", Sprintf("%v"), "%!v(MISSING)"},
      {"missing after others", Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"percent takes no argument", Sprintf("%d%%", 5), "5%"},
      {"extra", Sprintf("x", "a", 3), "x%!(EXTRA string=a, int=3)"},
      {"extra nil and duration", Sprintf("%d", 1, nullptr, 2s),
       "1%!(EXTRA <nil>, time.Duration=2s)"},
      {"extra double and bool", Sprintf("", 0.5, false), "%!(EXTRA float64=0.5, bool=false)"},
      {"trailing percent", Sprintf("50%"), "50%!(NOVERB)"},
      {"trailing flags", Sprintf("%-"), "%!(NOVERB)"},
  });
}

}  // namespace
}  // namespace korvo::base
