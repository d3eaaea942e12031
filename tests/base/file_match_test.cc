/*
 * Checks FileMatcher::New and Matches. A blank or comma-only pattern matches everything, and a
 * bare word or .ext matches that extension in any case. Other patterns are case-insensitive globs,
 * where ? takes one character even when it spans several bytes, brackets take ranges and ^, and a
 * backslash escapes the next character.
 */
#include "base/file_match.h"

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

TEST(FileMatcher, ReadsExtensionsAndPatterns) {
  struct Case {
    const char* match;
    const char* name;
    bool want;
  } const cases[] = {
      {"", "anything", true},     {" , ", "anything", true},  {"pdf", "A.PDF", true},
      {"pdf", "apdf", false},     {".pdf", "a.pdf", true},    {"*.PDF", "a.pdf", true},
      {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYcZ", false}, {"?.txt", "é.txt", true},
      {"?.txt", "ab.txt", false}, {"[a-c]x", "bx", true},     {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},    {"\\*.txt", "*.txt", true}, {"\\*.txt", "a.txt", false},
      {"[]]x", "]x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.match << " / " << c.name);
    auto m = FileMatcher::New(c.match);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->Matches(c.name), c.want);
  }
  // An unclosed bracket, a trailing backslash and a reversed range are refused when the matcher is
  // built.
  for (const char* bad : {"[a", "*a\\", "[z-a]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FileMatcher::New(bad));
  }
}

}  // namespace
}  // namespace korvo::base
