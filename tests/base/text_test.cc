/*
 * Table tests for the text helpers. Each case gives one input and the expected results of
 * TrimSpace, ToLower and CollapseSpace. After that, Split, Join and the ASCII case-folding
 * comparisons are checked directly.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

TEST(Text, TrimSpaceAndToLowerHandleUnicodeAndBrokenBytes) {
  // A row holds the input and then the three expected outputs, in the same order the loop checks
  // them.
  struct Case {
    std::string in, trimmed, lower, collapsed;
  } const cases[] = {
      {"  Hello\t\n", "Hello", "  hello\t\n", "Hello"},
      {"\xC2\xA0"
       "Caf\xC3\x89\xE2\x80\x83",
       "Caf\xC3\x89",
       "\xC2\xA0"
       "caf\xC3\xA9\xE2\x80\x83",
       "Caf\xC3\x89"},
      // invalid bytes are kept, never trimmed
      {"\xFF X \xFE", "\xFF X \xFE", "\xFF x \xFE", "\xFF X \xFE"},
      {"", "", "", ""},
      {" \xE2\x80\xA8 ", "", " \xE2\x80\xA8 ", ""},
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91",
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1",
       "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"},  // Greek upper to lower
      {" a \t\n b\xC2\xA0\xE2\x80\x83"
       "c ",
       "a \t\n b\xC2\xA0\xE2\x80\x83"
       "c",
       " a \t\n b\xC2\xA0\xE2\x80\x83"
       "c ",
       "a b c"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the input itself is printed with any failure.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(CollapseSpace(c.in), c.collapsed);
  }
}

TEST(Text, SplitKeepsEmptyPieces) {
  // Split keeps an empty piece between two separators and after a trailing one, so "a,,b," gives
  // four pieces. An empty input gives one empty piece, not none.
  EXPECT_EQ(Split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b", "c"}, "; "), "a; b; c");
  EXPECT_TRUE(EqualFoldASCII("Action_Type", "action_type"));
  // The fold only treats letter case as equal, so a hyphen and an underscore still differ.
  EXPECT_FALSE(EqualFoldASCII("action-type", "action_type"));
  EXPECT_TRUE(HasPrefixFoldASCII("HTTPS://x", "https://"));
}

}  // namespace
}  // namespace korvo::base
