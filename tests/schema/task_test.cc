/*
 * Checks the vocabulary tables. Alias maps turn other words for step kinds, file operations and
 * browser operations into canonical names, and predicates recognise placeholder, root and
 * answer-field names. Each sign-in service has an https page, and an environment variable can
 * replace that page for one service.
 */
#include "schema/task.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace korvo::schema {
namespace {

TEST(Vocabulary, TablesMapAliasesToCanonicalNames) {
  // The exact sizes make any added or removed alias fail here, so these counts must change
  // together with the tables.
  EXPECT_EQ(StepKindAliases().size(), 35u);
  EXPECT_EQ(FileOpAliases().size(), 47u);
  EXPECT_EQ(BrowserOpAliases().size(), 14u);
  struct Case {
    const std::map<std::string, std::string, std::less<>>& table;
    const char* alias;
    const char* canonical;
  } const cases[] = {
      {StepKindAliases(), "get", "http_request"},  {FileOpAliases(), "get", "read"},
      {StepKindAliases(), "loop", "for_each"},     {StepKindAliases(), "shell", "run_script"},
      {FileOpAliases(), "rename", "move"},         {FileOpAliases(), "csv_row", "add_row"},
      {FileOpAliases(), "parse", "read_document"}, {BrowserOpAliases(), "browser_fill", "type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    auto it = c.table.find(c.alias);
    ASSERT_NE(it, c.table.end());
    EXPECT_EQ(it->second, c.canonical);
  }
  EXPECT_TRUE(IsBuiltinPlaceholderName("item_number"));
  // "items" is not a builtin even though it begins with "item", so names match as whole words.
  EXPECT_FALSE(IsBuiltinPlaceholderName("items"));
  EXPECT_TRUE(IsPlaceholderRoot("secrets"));
  EXPECT_TRUE(IsAnswerFieldName("html"));
}

TEST(Vocabulary, EverySignInServiceHasAPageThatASettingCanReplace) {
  for (std::string_view service : SignInServices()) {
    SCOPED_TRACE(service);
    auto page = SignInPage(service);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->starts_with("https://"));
  }
  // Different spellings of one service lead to the same page.
  EXPECT_EQ(SignInPage("outlook"), SignInPage("hotmail"));
  EXPECT_EQ(SignInPage("proton mail"), SignInPage("protonmail"));
  EXPECT_EQ(SignInPage("tuta"), SignInPage("tutanota"));
  EXPECT_FALSE(SignInPage("myspace"));

  // The variable's name is the service name upper-cased with its space turned into an underscore.
  // Its value is trimmed of spaces, and it does not apply to the shorter name "proton".
  setenv("KORVO_SIGNIN_URL_PROTON_MAIL", " https://mail.example.org/login ", 1);
  EXPECT_EQ(SignInPage("proton mail"), "https://mail.example.org/login");
  EXPECT_NE(SignInPage("proton"), "https://mail.example.org/login");
  // Removing the variable keeps later tests on the built-in page.
  unsetenv("KORVO_SIGNIN_URL_PROTON_MAIL");
}

}  // namespace
}  // namespace korvo::schema
