// The .env reader: its syntax, and that it never overrides what the environment already holds.
#include "base/dotenv.h"

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

namespace fs = std::filesystem;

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

class DotEnvFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("dotenv-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  static std::string Get(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }

  static constexpr const char* kNames[] = {"DOTENV_T_KEEP", "DOTENV_T_EMPTY", "DOTENV_T_NEW",
                                           "DOTENV_T_DUP",  "DOTENV_T_ORDER", "DOTENV_T_SECOND"};
  fs::path dir_;
};

TEST_F(DotEnvFile, NeverReplacesAVariableAlreadyPresent) {
  ::setenv("DOTENV_T_KEEP", "from the environment", 1);
  ::setenv("DOTENV_T_EMPTY", "", 1);
  LoadDotEnv(Write("root.env",
                   "DOTENV_T_KEEP=from the file\n"
                   "DOTENV_T_EMPTY=filled\n"
                   "export DOTENV_T_NEW=\"new value\"\n"
                   "DOTENV_T_DUP=first\n"
                   "DOTENV_T_DUP=second\n"
                   "DOTENV_T_ORDER=root\n"));
  EXPECT_EQ(Get("DOTENV_T_KEEP"), "from the environment");
  EXPECT_EQ(Get("DOTENV_T_EMPTY"), "");  // present though empty
  EXPECT_EQ(Get("DOTENV_T_NEW"), "new value");
  EXPECT_EQ(Get("DOTENV_T_DUP"), "first");

  // A later file (the one beside the program) fills only what is still missing.
  LoadDotEnv(Write("program.env", "DOTENV_T_ORDER=program\nDOTENV_T_SECOND=2\n"));
  EXPECT_EQ(Get("DOTENV_T_ORDER"), "root");
  EXPECT_EQ(Get("DOTENV_T_SECOND"), "2");
}

TEST_F(DotEnvFile, MissingOrUnreadableFilesAreSkipped) {
  Write("other.env", "DOTENV_T_NEW=not this one\n");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  LoadDotEnv((dir_ / "no-such.env").string());
  LoadDotEnv(dir_.string());  // a folder, not a file
  LoadDotEnv("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // skipped without a message
  for (const char* name : kNames) EXPECT_EQ(Get(name), "<unset>") << name;
}

}  // namespace
}  // namespace korvo::base
