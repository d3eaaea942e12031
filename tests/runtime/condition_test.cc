// Tests of run_if conditions: operator choice, filled operands, and the three kinds of comparison.
#include "runtime/condition.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/context.h"

namespace korvo::runtime {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Numbers compare as numbers, a dotted placeholder reads into stored JSON, and unfilled
// placeholders stay as text, where "{" sorts after digits. Empty, null, [] and {} fail any
// ordering test against a number. Text compares exactly, with case. Booleans allow only == and !=.
// With no operator, an empty condition is true, blank is false, and a lone value must be a
// boolean. The split is made on the condition as written, before placeholders are filled.
TEST(ConditionTest, Evaluates) {
  // ok says whether evaluation gives a value; unresolved lists the placeholder names the context
  // recorded as missing, and it is checked for error rows too.
  struct Case {
    const char* condition;
    Vars vars;
    bool ok;
    bool want;          // when ok
    const char* error;  // when not ok
    std::vector<std::string> unresolved;
  } const cases[] = {
      // Thresholds.
      {"{{price}} <= 80000", {{"price", "79999.99"}}, true, true, "", {}},
      {"{{price}} <= 80000", {{"price", "80000"}}, true, true, "", {}},
      {"{{price}} <= 80000", {{"price", "80000.01"}}, true, false, "", {}},
      {"{{btc.bitcoin.usd}} <= 80000",
       {{"btc", R"({"bitcoin": {"usd": 79000}})"}},
       true,
       true,
       "",
       {}},
      {"{{price}} <= 80000", {{"price", R"({"usd": 81000})"}}, true, false, "", {}},
      // Unresolved: "{" sorts after every digit.
      {"{{price}} <= 80000", {}, true, false, "", {"price"}},
      {"{{price}} >= 80000", {}, true, true, "", {"price"}},
      // An empty side never passes an ordering test against a number.
      {"{{price}} <= 80000", {{"price", ""}}, true, false, "", {}},
      {"{{price}} <= 80000", {{"price", "null"}}, true, false, "", {}},
      {"{{price}} < 80000", {{"price", "[]"}}, true, false, "", {}},
      {"{{price}} >= 0", {{"price", "{}"}}, true, false, "", {}},
      {"{{price}} > -1", {{"price", "''"}}, true, false, "", {}},
      {"0 > {{price}}", {{"price", ""}}, true, false, "", {}},
      {"80000 >= {{price}}", {{"price", R"({"usd": null})"}}, true, false, "", {}},
      {"{{price}} == 80000", {{"price", ""}}, true, false, "", {}},
      {"{{price}} != 80000", {{"price", ""}}, true, true, "", {}},
      {"{{name}} < b", {{"name", ""}}, true, true, "", {}},
      // Texts: exact, case counts.
      {"{{status}} == changed", {{"status", "changed"}}, true, true, "", {}},
      {"{{status}} == changed", {{"status", "Changed"}}, true, false, "", {}},
      {"{{status}}==changed", {{"status", "changed"}}, true, true, "", {}},
      {"{{list}} != []", {{"list", "[]"}}, true, false, "", {}},
      {"{{list}} == null", {{"list", "{}"}}, true, true, "", {}},
      {R"("yes" == 'yes')", {}, true, true, "", {}},
      {R"("null" == '')", {}, true, false, "", {}},
      {"10 > 9", {}, true, true, "", {}},
      {"10a > 9a", {}, true, false, "", {}},
      {"1 == 1.0", {}, true, true, "", {}},
      {"-5 < +3", {}, true, true, "", {}},
      {"1e999 > 5", {}, true, false, "", {}},
      {"0x10 > 9", {}, true, false, "", {}},
      {"inf > 1e308", {}, true, true, "", {}},
      {"NaN == nan", {}, true, false, "", {}},
      {"nan != nan", {}, true, true, "", {}},
      {"nan <= 1", {}, true, false, "", {}},
      // The operator order decides, not the position.
      {"a < b == a < b", {}, true, true, "", {}},
      {"a => a", {}, true, true, "", {}},
      {"a => b", {}, true, false, "", {}},
      // Booleans.
      {"{{flag}} == true", {{"flag", "True"}}, true, true, "", {}},
      {"1 == true", {}, true, true, "", {}},
      {"t != F", {}, true, true, "", {}},
      {"true < false", {}, false, false, "operator < not supported for booleans", {}},
      {"TRUE >= f", {}, false, false, "operator >= not supported for booleans", {}},
      // No operator.
      {"", {}, true, true, "", {}},
      {"   ", {}, true, false, "", {}},
      {"{{flag}}", {{"flag", "true"}}, true, true, "", {}},
      {"{{flag}}", {{"flag", " TRUE "}}, true, true, "", {}},
      {"{{flag}}", {{"flag", "false"}}, true, false, "", {}},
      {"{{flag}}", {{"flag", ""}}, true, false, "", {}},
      {"{{flag}}",
       {{"flag", "yes"}},
       false,
       false,
       R"(no valid operator found in expression "{{flag}}")",
       {}},
      {"{{flag}}",
       {},
       false,
       false,
       R"(no valid operator found in expression "{{flag}}")",
       {"flag"}},
      // The split is made in the condition as written; filled values cannot move it.
      {"{{x}} != a", {{"x", "b == b"}}, true, true, "", {}},
      {"{{x}} != a", {{"x", "a != b"}}, true, true, "", {}},
      {"{{x}} == b", {{"x", "a != b"}}, true, false, "", {}},
      {"{{x}} < 5", {{"x", "a != b"}}, true, false, "", {}},
      {"{{x}} == a == b", {{"x", "a"}}, true, false, "", {}},
      {"{{x}}",
       {{"x", "1 == 1"}},
       false,
       false,
       R"(no valid operator found in expression "{{x}}")",
       {}},
      {"{{a}}=={{b}}", {{"a", "1"}, {"b", "1.0"}}, true, true, "", {}},
      {R"({{gone or "a<b"}} == a<b)", {}, true, true, "", {}},
      {R"({{gone or "x!=y"}})",
       {},
       false,
       false,
       R"(no valid operator found in expression "{{gone or \"x!=y\"}}")",
       {}},
      // Unterminated and nested placeholders.
      {"{{x == 1", {{"x", "1"}}, true, false, "", {}},
      {"{{x}} == {{y", {{"x", "{{y"}}, true, true, "", {}},
      {"{{a{{b}}}} == c", {{"b", "c"}}, true, false, "", {"a{{b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    // A fresh context per row, so unresolved names never carry over from one case to the next.
    pipelineContext pc(nullptr);
    for (const auto& [k, v] : c.vars) pc.set(k, v);
    auto got = EvaluateCondition(c.condition, pc);
    // When the outcome differs, the evaluation error text is printed to help find out why.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    // takeUnresolved empties the context's list as it returns it.
    EXPECT_EQ(pc.takeUnresolved(), c.unresolved);
  }
}

// Megabyte-sized conditions must still evaluate and return, not fail the run.
TEST(ConditionTest, HugeConditionsDoNotCrash) {
  pipelineContext pc(nullptr);
  pc.set("x", "a");
  const std::string big(1 << 20, 'a');
  // Both sides are the same 1 MiB of 'a', so == is true.
  auto r = EvaluateCondition(big + " == " + big, pc);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);

  // A megabyte of '{' holds no operator, so evaluation reports an error; only its start is checked
  // because the message repeats the whole expression.
  auto braces = EvaluateCondition(std::string(1 << 20, '{'), pc);
  ASSERT_FALSE(braces.has_value());
  EXPECT_TRUE(braces.error().starts_with("no valid operator found in expression "));

  // About 200,000 "{{x}}" placeholders, each filled with "a", still evaluate, and the joined text
  // is not "b".
  std::string placeholders;
  while (placeholders.size() < (1 << 20)) placeholders += "{{x}}";
  auto filled = EvaluateCondition(placeholders + " != b", pc);
  ASSERT_TRUE(filled.has_value());
  EXPECT_TRUE(*filled);

  // Splitting on the first '<' leaves an empty left side and the rest of the '<' characters on the
  // right.
  auto lt = EvaluateCondition(std::string(1 << 20, '<'), pc);
  ASSERT_TRUE(lt.has_value());
  EXPECT_TRUE(*lt);  // "" < "<<<...": two texts in byte order
}

// One matching pair of single or double quotes is removed after the text is trimmed; a lone quote
// or a mismatched pair is left as it is, and only the outer pair goes, so "''a''" gives "'a'".
TEST(ConditionTest, UnquotesLiterals) {
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      {R"("a")", "a"},    {"'a'", "a"}, {R"(  "x y"  )", "x y"}, {R"("a')", R"("a')"},
      {R"(")", R"(")"},   {"''", ""},   {R"("")", ""},           {R"("a" b")", R"(a" b)"},
      {"plain", "plain"}, {"'", "'"},   {R"(''a'')", "'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unquoteConditionLiteral(c.text), c.want);
  }
}

}  // namespace
}  // namespace korvo::runtime
