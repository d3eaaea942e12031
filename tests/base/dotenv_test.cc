// The .env syntax.
#include "base/dotenv.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DotEnv, ParsesNamesValuesQuotesAndComments) {
  const std::string text =
      "\xEF\xBB\xBF# a comment line\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED =  padded value  \n"
      "export EXPORTED=yes\n"
      "exportNOT=1\n"
      "INLINE=abc # a comment\n"
      "TABBED=abc\t# a comment\n"
      "HASH=abc#not-a-comment\n"
      "EMPTY=\n"
      "ONLY_COMMENT= # nothing\n"
      "EQUALS=a=b=c\n"
      "SINGLE='it is $HOME # kept \\n'  # trailing comment\n"
      "DOUBLE=\"line1\\nline2 \\\"q\\\" back\\\\slash \\d\" # trailing comment\n"
      "MULTI=\"first\n"
      "second\"\n"
      "   # indented comment\n"
      "NOEQUALS\n"
      "BAD NAME=x\n"
      "=no name\n"
      "CRLF=windows\r\n"
      "UNCLOSED=\"oops\n";
  const Pairs want = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"exportNOT", "1"},
      {"INLINE", "abc"},
      {"TABBED", "abc"},
      {"HASH", "abc#not-a-comment"},
      {"EMPTY", ""},
      {"ONLY_COMMENT", ""},
      {"EQUALS", "a=b=c"},
      {"SINGLE", "it is $HOME # kept \\n"},
      {"DOUBLE", "line1\nline2 \"q\" back\\slash \\d"},
      {"MULTI", "first\nsecond"},
      {"CRLF", "windows"},
      {"UNCLOSED", "\"oops"},
  };
  EXPECT_EQ(ParseDotEnv(text), want);
}

// Anything after a closing quote up to the end of the line is dropped, so B=y on the same line
// never becomes a pair.
TEST(DotEnv, QuotedValuesEndAtTheirClosingQuote) {
  struct Case {
    const char* text;
    Pairs want;
  } const cases[] = {
      {"A=\"x\" B=y\nC=z", {{"A", "x"}, {"C", "z"}}},
      {"A='x \"y\"'", {{"A", "x \"y\""}}},
      {"A=\"it's\"", {{"A", "it's"}}},
      {"A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
      {"A='open\nB=2", {{"A", "'open"}, {"B", "2"}}},  // never closed: read as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDotEnv(c.text), c.want);
  }
}

}  // namespace
}  // namespace korvo::base
