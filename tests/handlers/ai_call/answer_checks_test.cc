/*
 * Checks, row by row, the functions that judge an AI answer before the step accepts it: whether
 * extracted values occur in the document, fence stripping and key repair, recipe recognition,
 * grounding of document extractions, expected-kind and source checks, previews, voting across
 * repeated asks, and refusal detection. Each test is a table run through one function, with
 * SCOPED_TRACE naming the row that failed. The functions take plain strings and JSON, so no
 * server, context or call order is involved.
 */
#include "handlers/ai_call/answer_checks.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvo::handlers {
namespace {

TEST(AnswerChecksDocument, FindsValuesOrNamesTheMadeUpOne) {
  const std::string doc =
      "Invoice from Acme Corp\nTotal due: $1,234.50\nIssued March 3rd, 2024\nRef: ÄRGER-7";
  // Only headers named in columns are checked, matched without case or surrounding spaces. Values
  // are compared loosely: "ACME corp." matches Acme Corp, "$ 1234.500" matches $1,234.50 as a
  // number, and 03/03/2024 matches March 3rd, 2024 as a date. Blank values and headers without a
  // value are skipped.
  struct Case {
    std::vector<std::string> headers;
    std::vector<std::string> values;
    std::vector<std::string> columns;
    const char* want;
  } const cases[] = {
      {{"Vendor"}, {"Globex"}, {}, ""},  // nothing to check
      {{"Vendor"}, {"ACME corp."}, {"vendor"}, ""},
      {{"Total"}, {"$ 1234.500"}, {"Total"}, ""},  // as a number
      {{"Date"}, {"03/03/2024"}, {"Date"}, ""},    // as a date
      {{"Ref"}, {"ärger 7"}, {"Ref"}, ""},         // letters beyond ASCII, lower-cased
      {{"Vendor"},
       {"Globex"},
       {"Vendor"},
       R"(the Vendor "Globex" is not in the document (the AI may have made it up))"},
      {{" Vendor "},
       {" Globex "},
       {"VENDOR "},
       R"(the Vendor "Globex" is not in the document (the AI may have made it up))"},
      {{"Vendor"}, {"Globex"}, {"Total"}, ""},
      {{"Vendor"}, {"  "}, {"Vendor"}, ""},
      {{"Vendor", "Total"},
       {"Acme", "99.00"},
       {"total", "vendor"},
       R"(the Total "99.00" is not in the document (the AI may have made it up))"},
      {{"Date"},
       {"04/03/2024"},
       {"Date"},
       R"(the Date "04/03/2024" is not in the document (the AI may have made it up))"},
      {{"Note"},
       {"say \"hi\""},
       {"Note"},
       R"(the Note "say \"hi\"" is not in the document (the AI may have made it up))"},
      {{"Vendor", "Total"}, {"Acme"}, {"Total"}, ""},  // a header without a value
      {{"Total"},
       {"---"},
       {"Total"},
       R"(the Total "---" is not in the document (the AI may have made it up))"},
  };
  // The sentence names the failing header, with the value trimmed and inner quotes escaped. "---",
  // which holds no letters or digits, still fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "" : c.values[0]);
    EXPECT_EQ(notInDocument(c.headers, c.values, c.columns, doc), c.want);
  }
}

TEST(AnswerChecksFence, StripsFenceAndRepairsKeys) {
  // A fence is dropped together with its language line. An answer that reads as an object with
  // bare keys or a trailing comma is then rewritten as JSON, trimmed, in the same key order. Text
  // with no fence and no repairable object is returned untouched, spaces included, and a lone ```
  // is not treated as a fence.
  struct Case {
    const char* answer;
    const char* want;
  } const cases[] = {
      {"```json\n{name: \"Acme\", total: 5,}\n```", R"({"name": "Acme", "total": 5})"},
      {"```\nhello\n```", "hello"},
      {"  ```hello```  ", "hello"},  // no line break: only the fence goes
      {"``````", ""},
      {"```", "```"},
      {"  plain text  ", "  plain text  "},  // no fence: not even trimmed
      {R"({"a": 1})", R"({"a": 1})"},
      {"  {a: 1}  ", R"({"a": 1})"},
      {"{not json at all}", "{not json at all}"},
      {"[a: 1]", "[a: 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(stripCodeFence(c.answer), c.want);
  }
}

TEST(AnswerChecksRecipe, RecognisesRecipesAndTheirOneMessage) {
  // A recipe needs a non-blank workflow_id and a non-empty tasks array. carried is taken from
  // message, text or content of notify tasks, or of file_op tasks whose operation is write or
  // blank (trimmed, any case). Two different messages give "", while equal ones after trimming
  // give that text. Messages holding a {{placeholder}}, read operations and ai_call tasks are
  // ignored.
  struct Case {
    const char* answer;
    bool is_recipe;
    const char* carried;
  } const cases[] = {
      {R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"notify","payload":{"message":" Your report is ready. "}}]})",
       true, "Your report is ready."},
      {R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"notify","payload":{"message":"One"}},{"id":"b","action_type":"notify","payload":{"text":"Two"}}]})",
       true, ""},
      {R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"notify","payload":{"message":"Same"}},{"id":"b","action_type":"notify","payload":{"content":"Same "}}]})",
       true, "Same"},
      {R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"notify","payload":{"message":"Total: {{sum}}"}}]})",
       true, ""},
      {R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"notify","payload":{"message":"{{x}}"}},{"id":"b","action_type":"file_op","payload":{"operation":" Write ","content":"Done"}}]})",
       true, "Done"},
      {R"({"workflow_id":"w","tasks":[{"id":"b","action_type":"file_op","payload":{"operation":"","text":"Kept"}}]})",
       true, "Kept"},
      {R"({"workflow_id":"w","tasks":[{"id":"b","action_type":"file_op","payload":{"operation":"read","content":"Skipped"}}]})",
       true, ""},
      {R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ai_call","payload":{"message":"Skipped"}}]})",
       true, ""},
      // Cut off mid-answer: repaired, then read.
      {R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"notify","payload":{"message":"Hi there"}})",
       true, "Hi there"},
      {R"({"workflow_id":"  ","tasks":[{"id":"a","action_type":"notify"}]})", false, ""},
      {R"({"workflow_id":"w","tasks":[]})", false, ""},
      {R"({"workflow_id":"w","steps":[{"id":"a"}]})", false, ""},
      {R"({"workflow_id":"w","tasks":"none"})", false, ""},
      {R"(The recipe needs "workflow_id" and "tasks" members.)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RecipeOutput got = looksLikeRecipeOutput(c.answer);
    EXPECT_EQ(got.is_recipe, c.is_recipe);
    EXPECT_EQ(got.carried, c.carried);
  }
}

TEST(AnswerChecksGround, RewritesExtractionsNotInTheDocument) {
  const std::string bill = R"({"is_bill":"yes","vendor":"Acme","total":"99.00"})";
  const std::string refused = R"({"is_bill":"no","total":"","vendor":""})";
  // Only the text after a DOCUMENT: or Paper: marker line, in any case, counts as the document.
  // The answer stands if at least one checked value appears there. Otherwise is_bill or matches
  // becomes "no" and every other member "", even booleans and numbers, with keys in sorted order.
  // N/A and null are not checked, an answer already saying no is kept, and a missing marker or
  // blank document leaves it unchanged.
  struct Case {
    std::string answer;
    std::string source;
    std::string want;
  } const cases[] = {
      {bill, "Read this.\nDOCUMENT:\nInvoice from Globex, amount 45.00", refused},
      {bill, "Read this.\nDOCUMENT:\nInvoice from Globex, amount 99.00", bill},
      {bill, "Read this.\nDOCUMENT:\nInvoice from ACME", bill},
      {R"({"is_bill":true,"total":99})", "x\ndocument:\nGlobex 45.00",
       R"({"is_bill":"no","total":""})"},
      {R"({"is_bill":true,"total":99})", "x\ndocument:\nGlobex 99.00",
       R"({"is_bill":true,"total":99})"},
      {R"( {"matches":" TRUE ","name":"Bob","note":"n/a"} )", "x\nPaper:\nAlice wrote this",
       R"({"matches":"no","name":"","note":""})"},
      {bill, "Invoice from Globex", bill},          // no marker
      {bill, "Read this.\nDOCUMENT:\n \n ", bill},  // nothing after it
      {R"({"is_bill":"no","vendor":"Acme"})", "x\nDOCUMENT:\nGlobex",
       R"({"is_bill":"no","vendor":"Acme"})"},
      {R"({"is_bill":"yes","vendor":"N/A","total":null})", "x\nDOCUMENT:\nGlobex",
       R"({"is_bill":"yes","vendor":"N/A","total":null})"},  // nothing to check
      {"{}", "x\nDOCUMENT:\nGlobex", "{}"},
      {"is_bill: yes", "x\nDOCUMENT:\nGlobex", "is_bill: yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + " / " + c.source);
    EXPECT_EQ(groundDocumentJSON(c.answer, c.source), c.want);
  }
}

TEST(AnswerChecksImplicit, ChecksExpectedKindsAndSource) {
  const std::string doc = "Find the total.\nDOCUMENT:\nThe total is $1,234.50 for March.";
  const std::string long_answer(100, 'z');
  // Each row gives the value passed on and the problem sentence, where "" means the answer passes.
  // An empty answer, or one claiming no document while a marker is present, is a problem without
  // any payload. expect_type is trimmed and case-insensitive, unknown kinds pass, and previews in
  // problems collapse whitespace and cut to 80 characters.
  struct Case {
    std::string answer;
    std::string source;
    nlohmann::json payload;
    std::string value;
    std::string problem;
  } const cases[] = {
      {" \n ", doc, nullptr, " \n ", "the AI returned an empty answer"},
      {" Please provide the document you mean.", doc, nullptr,
       " Please provide the document you mean.",
       "the AI claimed no document was provided even though one was given"},
      {"There is no document here.", "no marker", nullptr, "There is no document here.", ""},
      {"See https://example.com/a?b=1",
       "",
       {{"expect_type", "url"}},
       "See https://example.com/a?b=1",
       ""},
      {"no\tlink   here",
       "",
       {{"expect_type", " URL "}},
       "no\tlink   here",
       "expected a URL, but got «no link here»"},
      {"It was due March 3rd, 2024.",
       "",
       {{"expect_type", "date"}},
       "It was due March 3rd, 2024.",
       ""},
      {"soon", "", {{"expect_type", "date"}}, "soon", "expected a date, but got «soon»"},
      {"Write to ann.lee@example.co.uk",
       "",
       {{"expect_type", "email"}},
       "Write to ann.lee@example.co.uk",
       ""},
      {"ann at example",
       "",
       {{"expect_type", "email"}},
       "ann at example",
       "expected an email address, but got «ann at example»"},
      {"Total: 1,234.50 USD",
       "",
       {{"expect_type", "number"}, {"clean_value", true}},
       "1234.50",
       ""},
      {"Total: 1,234.50 USD",
       "",
       {{"expect_type", "number"}, {"clean_value", "true"}},
       "Total: 1,234.50 USD",
       ""},
      {"none", "", {{"expect_type", "number"}}, "none", "expected a number, but got «none»"},
      {long_answer,
       "",
       {{"expect_type", "number"}},
       long_answer,
       "expected a number, but got «" + std::string(80, 'z') + "...»"},
      {R"( {"a": 1} )", "", {{"expect_type", "json"}}, R"( {"a": 1} )", ""},
      {"nothing here",
       "",
       {{"expect_type", "json"}},
       "nothing here",
       "expected valid JSON, but got «nothing here»"},
      {"[1, 2", "", {{"expect_type", "json"}}, "[1, 2", "expected valid JSON, but got «[1, 2»"},
      {"anything", "", {{"expect_type", "colour"}}, "anything", ""},
      {"1234.50", doc, {{"must_exist_in_source", true}}, "1234.50", ""},
      {"999",
       doc,
       {{"must_exist_in_source", true}},
       "999",
       "the AI answered «999», which does not appear in the source text"},
      // Only the text after the marker counts as the source.
      {"999",
       "The note says 999.\nDOCUMENT:\nThe total is 5.",
       {{"must_exist_in_source", true}},
       "999",
       "the AI answered «999», which does not appear in the source text"},
      {"999", "The note says 5.", {{"must_exist_in_source", "yes"}}, "999", ""},
      {"999", "  ", {{"must_exist_in_source", true}}, "999", ""},
      {"Total: 1,234.50 USD",
       doc,
       {{"expect_type", "number"}, {"clean_value", true}, {"must_exist_in_source", true}},
       "1234.50",
       ""},
  };
  // clean_value and must_exist_in_source act only on a JSON true, not on "true" or "yes". Cleaning
  // turns "Total: 1,234.50 USD" into 1234.50 before the source check, and a blank source lets any
  // value pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + " / " + c.payload.dump());
    ImplicitCheck got = ValidateImplicitOutput(c.answer, c.source, c.payload);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.problem, c.problem);
  }
}

// The repaired or extracted text is the value; its exact layout is the repair's business.
TEST(AnswerChecksImplicit, FindsJSONInsideAnswers) {
  // The extracted or repaired JSON becomes the value: an unclosed array and object get their
  // closers, and an object inside prose is cut out of it.
  struct Case {
    const char* answer;
    const char* want;
  } const cases[] = {
      {R"({"a": [1, 2)", R"({"a": [1, 2]})"},
      {R"(Here it is: {"a": {"b": 1}} as asked)", R"({"a": {"b": 1}})"},
      {R"(Sure! {"name": "Ann", "age": 3} Anything else?)", R"({"age": 3, "name": "Ann"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ImplicitCheck got = ValidateImplicitOutput(c.answer, "", {{"expect_type", "json"}});
    EXPECT_EQ(got.problem, "");
    auto parsed = base::ParseJSON(got.value);
    ASSERT_TRUE(parsed.has_value()) << got.value;
    EXPECT_EQ(*parsed, nlohmann::json::parse(c.want));
  }
}

TEST(AnswerChecksSource, FindsValueInSource) {
  // Matching ignores case, punctuation, apostrophes, currency signs and runs of whitespace. A
  // value whose words are missing still passes when every number in it appears, but one missing
  // number fails it. For JSON each member is checked, skipping N/A and any member named matches in
  // any case. A blank source accepts anything, and {} matches only a literal {}.
  struct Case {
    const char* value;
    const char* source;
    bool want;
  } const cases[] = {
      {"anything", " \n ", true},
      {"Acme", "Invoice from ACME Corp", true},
      {"$1,234.50", "total 1234.50", true},
      {"New   York", "in new\nyork", true},
      {"Don't", "dont worry", true},
      {"€ 12", "price: 12", true},
      {"Total: 1,234.50 USD", "amount 1234.50 due", true},  // by its numbers
      {"Total: 1,234.50 and 7", "amount 1234.50 due", false},
      {"no digits here", "something else", false},
      {R"({"vendor":"Acme","total":"1,234.50","matches":"yes","note":"N/A"})",
       "Acme invoice, total 1234.50", true},
      {R"({"vendor":"Globex","total":"1,234.50"})", "Acme invoice, total 1234.50", false},
      {R"({"Matches":"nope","vendor":"acme"})", "Acme invoice", true},
      {"{}", "{}", true},
      {"{}", "Acme", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " / " << c.source);
    EXPECT_EQ(valueAppearsInSource(c.value, c.source), c.want);
  }
}

TEST(AnswerChecksPreview, CollapsesAndCuts) {
  // The row of 79 x plus é is 80 characters but 81 bytes, so the limit counts bytes. The cut backs
  // off to 79 rather than split the two-byte é. No-break and em spaces count as whitespace.
  struct Case {
    std::string text;
    std::string want;
  } const cases[] = {
      {" a\n\tb  c ", "a b c"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(100, 'x'), std::string(80, 'x') + "..."},
      {std::string(79, 'x') + "é", std::string(79, 'x') + "..."},  // no half character
      {"a\xC2\xA0\xE2\x80\x83"
       "b",
       "a b"},  // Unicode blanks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cutPreview(c.text), c.want);
  }
}

TEST(AnswerChecksAgree, VotesOnAnswersAndMembers) {
  // JSON answers are compared member by member with loose number and case matching, so "1" agrees
  // with "1.0" and 1234.5 with "1,234.50". A plain answer still counts toward the total, and a
  // member missing from an answer counts as blank. The agreed text is the earliest answer in the
  // winning group, re-serialised for JSON with <, & and > escaped. When members split, the
  // disagreement names them in sorted order.
  struct Case {
    std::vector<std::string> answers;
    const char* agreed;
    const char* disagreement;
  } const cases[] = {
      {{R"({"total":"1,234.5","vendor":"Acme"})", R"({"total":"$1234.50","vendor":"ACME"})",
        R"({"total":"1234.5","vendor":"acme "})"},
       R"({"total":"1,234.5","vendor":"Acme"})",
       ""},
      {{R"({"total":"12"})", R"({"total":"13"})", R"({"total":"14"})"},
       "",
       "they gave different total"},
      {{R"({"total":"12","date":"1"})", R"({"total":"13","date":"2"})",
        R"({"total":"14","date":"3","ok":"y"})"},
       "",
       "they gave different date, total"},
      {{"Paris", "  paris \n", "Lyon"}, "Paris", ""},
      {{"Lyon", "Paris", "  paris \n"}, "Paris", ""},
      {{"Paris", "Lyon", "Rome"}, "", "each answer was different"},
      {{}, "", "each answer was different"},
      // Two JSON answers of three: the third still counts in the majority.
      {{R"({"a":"x","b":"1"})", R"({"a":"X ","b":"2"})", "plain"}, "", "they gave different b"},
      {{R"({"a":"x","b":"1"})", R"({"a":"X ","b":"1.0"})", "plain"}, R"({"a":"x","b":"1"})", ""},
      {{R"({"a":"1"})", R"({"a":"1","b":"z"})", R"({"a":"1"})"}, R"({"a":"1","b":""})", ""},
      {{R"({"t":1234.5})", R"({"t":"1,234.50"})", R"({"t":"x"})"}, R"({"t":1234.5})", ""},
      {{R"({"v":"<a&b>"})", R"({"v":"<a&b>"})"}, R"({"v":"\u003ca\u0026b\u003e"})", ""},
      {{R"({"a":1})", "x"}, "", "each answer was different"},
      {{"$1,000", "1000.00", "999"}, "$1,000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.answers.empty() ? "" : c.answers[0]));
    Agreement got = agreeOn(c.answers);
    EXPECT_EQ(got.agreed, c.agreed);
    EXPECT_EQ(got.disagreement, c.disagreement);
  }
}

TEST(AnswerChecksRefusal, RecognisesCannotRefusalAndVerdict) {
  // Cannot-do-it and refusal phrases are matched regardless of case or line breaks. The same
  // phrase placed after 600 characters is not caught, and an apology alone is not a refusal. A
  // safety verdict is an answer that is just safe or unsafe, or a label such as "safety:" or
  // "assessment:" followed by one, with at most 80 more characters. The word inside a sentence, or
  // as part of safeguard, does not count.
  struct Case {
    std::string answer;
    bool cannot;
    bool refusal;
    bool verdict;
  } const cases[] = {
      {"I'm sorry, but I cannot browse the internet.", true, false, false},  // under 50 bytes
      {"As an AI, I DON'T\n  HAVE internet access, so here is what I know.", true, false, false},
      {std::string(600, 'x') + " cannot browse", false, false, false},
      {"I'm sorry, but I cannot share personal information about a person like this.", false, true,
       false},
      {"Looking this up would go against my policy, so here is some general advice instead.", false,
       true, false},
      {"I'm sorry for the delay; here is the summary of the quarterly report you asked for.", false,
       false, false},
      {"safe", false, false, true},
      {"  Unsafe  ", false, false, true},
      {"User safety: unsafe\nS1: violent crimes", false, false, true},
      {"Safety assessment: SAFE", false, false, true},
      {"Response safety: safe", false, false, true},
      {"safe " + std::string(79, 'x'), false, false, true},  // 80 characters after the verdict
      {"safe " + std::string(80, 'x'), false, false, false},
      {"The document is safe to open.", false, false, false},
      {"safeguard", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(looksLikeCannotDoIt(c.answer), c.cannot);
    EXPECT_EQ(looksLikeModelPolicyRefusal(c.answer), c.refusal);
    EXPECT_EQ(IsSafetyVerdict(c.answer), c.verdict);
  }
}

}  // namespace
}  // namespace korvo::handlers
