/*
 * Tests the transform step, which picks an operation from payload.operation and applies it to an
 * input. The input comes from payload keys such as value, input, text or data, or else from the
 * previous step's answer. PrevContext fixes that previous answer and hands variables and
 * placeholder filling to a FakePipelineContext. run() builds a fresh handler and context for each
 * call, and check() runs one table row with "who" and "n" always set. The tables cover choosing
 * input and operation, JSON and text operations, slicing, regular expressions, CSV, HTML stripping
 * and scoring.
 */
#include "handlers/transform.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "formats/web_page.h"
#include "support/fakes.h"

namespace korvo::handlers {
namespace {

using nlohmann::json;

// A pipeline context whose previous answer is fixed.
class PrevContext final : public PipelineContext {
 public:
  PrevContext(std::string prev, std::map<std::string, std::string> vars = {})
      : prev_(std::move(prev)), vars_(std::move(vars)) {}
  // Variables and both kinds of placeholder filling come from the wrapped fake. Every secret reads
  // as empty text, so no case here depends on one.
  std::optional<std::string> Get(std::string_view name) override { return vars_.Get(name); }
  std::string PrevOutput() override { return prev_; }
  std::string Resolve(std::string_view text) override { return vars_.Resolve(text); }
  std::string ResolveHeader(std::string_view text) override { return vars_.Resolve(text); }
  std::expected<std::string, std::string> Secret(std::string_view) override { return ""; }

 private:
  std::string prev_;
  test::FakePipelineContext vars_;
};

// The target is always empty, so only the payload and the previous answer shape the result.
Output run(const json& payload, const std::string& prev = "",
           std::map<std::string, std::string> vars = {}) {
  PrevContext pc(prev, std::move(vars));
  return TransformHandler().Execute(Context(), test::MakeTask("transform", "", payload), pc);
}

// One table row. want is matched against Data when ok is true and against Error otherwise, so each
// row checks only one of them.
struct Case {
  const char* name;
  json payload;
  std::string prev;
  bool ok;
  std::string want;  // Data when ok, else Error
};

// The same two variables are set for every row: "{{who}}" fills to "Ada" and "{{n}}" to "7".
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  Output out = run(c.payload, c.prev, {{"who", "Ada"}, {"n", "7"}});
  EXPECT_EQ(out.Success, c.ok) << out.Error;
  EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
}

// Operation names match regardless of case, but an unknown one is quoted as written. With no input
// key, or with an empty data, the previous answer is used as it is, while a given data has its
// placeholders filled. For json_set, value is the value to store, so the input comes from text
// instead: {"a":1} gains "k":"v".
TEST(TransformHandler, PicksItsInputAndOperation) {
  const Case cases[] = {
      {"missing operation", {{"data", "x"}}, "", false, "transform: payload.operation is required"},
      {"operation not a string", {{"operation", 3}}, "", false,
       "transform: payload.operation is required"},
      {"unknown operation keeps its spelling", {{"operation", "Reverse"}}, "", false,
       R"(transform: unknown operation "Reverse")"},
      {"operation in capitals", {{"operation", "UPPERCASE"}, {"data", "abc"}}, "", true, "ABC"},
      {"no input key: previous answer as it is", {{"operation", "trim"}}, "  prev  ", true, "prev"},
      {"empty data falls back", {{"operation", "uppercase"}, {"data", ""}}, "prev", true, "PREV"},
      {"data filled", {{"operation", "uppercase"}, {"data", "hi {{who}}"}}, "", true, "HI ADA"},
      {"value, input and text in that order",
       {{"operation", "lowercase"}, {"text", "T"}, {"input", "I"}, {"value", "V"}}, "", true, "v"},
      {"json_set: value is not the input",
       {{"operation", "JSON_SET"}, {"field", "k"}, {"value", "v"}, {"text", R"({"a":1})"}}, "",
       true, R"({"a":1,"k":"v"})"},
  };
  for (const Case& c : cases) check(c);
}

// json_extract reads one top-level key; dotted paths are not followed. It renders a string bare
// and anything else as compact JSON, and anything but an object as input is an error. Written
// objects come out with sorted keys, as json_keys and the set results show. json_set fills
// placeholders only in string values, starts from an empty object when the input is not JSON, and
// stores null when no value is given. merge_json overwrites and adds keys, filling strings such as
// "{{n}}" to "7", and starts afresh from a non-object such as [].
TEST(TransformHandler, JSONOperations) {
  const std::string obj = R"({"b":{"x":[1,2]},"a":"text","n":3.5,"t":true})";
  const Case cases[] = {
      {"extract a string bare", {{"operation", "json_extract"}, {"field", "a"}}, obj, true, "text"},
      {"extract a number", {{"operation", "json_extract"}, {"field", "n"}}, obj, true, "3.5"},
      {"extract an object compact", {{"operation", "json_extract"}, {"field", "b"}}, obj, true,
       R"({"x":[1,2]})"},
      {"no dotted paths", {{"operation", "json_extract"}, {"field", "b.x"}}, obj, false,
       R"(transform/json_extract: field "b.x" not found)"},
      {"field required", {{"operation", "json_extract"}}, obj, false,
       "transform/json_extract: payload.field is required"},
      {"not JSON", {{"operation", "json_extract"}, {"field", "a"}}, "price: 3", false,
       "transform/json_extract: invalid JSON in prev_output: syntax error at line 1, column 1: invalid literal; last read: 'p'"},
      {"an array is no object", {{"operation", "json_extract"}, {"field", "a"}}, "[1]", false,
       "transform/json_extract: invalid JSON in prev_output: the text is JSON but not an object"},
      {"keys", {{"operation", "json_keys"}}, obj, true, R"(["a","b","n","t"])"},
      {"keys of a list", {{"operation", "json_keys"}}, "[1]", false,
       "transform/json_keys: prev_output is not a JSON object"},
      {"set fills a string value", {{"operation", "json_set"}, {"field", "who"}, {"value", "{{who}}"}},
       R"({"z":0})", true, R"({"who":"Ada","z":0})"},
      {"set keeps other kinds", {{"operation", "json_set"}, {"field", "v"}, {"value", {1, 2}}}, "",
       true, R"({"v":[1,2]})"},
      {"set on text that is not JSON starts afresh",
       {{"operation", "json_set"}, {"field", "k"}, {"value", 1}}, "not json", true, R"({"k":1})"},
      {"set without a value sets null", {{"operation", "json_set"}, {"field", "k"}}, "{}", true,
       R"({"k":null})"},
      {"set needs a field", {{"operation", "json_set"}, {"value", 1}}, "{}", false,
       "transform/json_set: payload.field is required"},
      {"merge replaces and fills",
       {{"operation", "merge_json"}, {"data", {{"a", "{{n}}"}, {"c", false}}}}, R"({"a":1,"b":2})",
       true, R"({"a":"7","b":2,"c":false})"},
      {"merge onto nothing", {{"operation", "merge_json"}, {"data", {{"a", 1}}}}, "[]", true,
       R"({"a":1})"},
  };
  for (const Case& c : cases) check(c);
}

// Case changes reach beyond ASCII, though ß has no one-letter capital and stays as it is. Trim
// also removes the no-break space. Split defaults to line feeds. Join writes null as "<nil>" and
// needs a JSON array. Replace leaves placeholders in from and to unfilled, and an empty from puts
// to around each character, so "hé" gives "-h-é-". Length counts the bytes of text, so "héllo" is
// 6, or the items of a JSON array.
TEST(TransformHandler, TextOperations) {
  const Case cases[] = {
      {"upper, any script", {{"operation", "uppercase"}, {"data", "grüße, ñ"}}, "", true,
       "GRÜßE, Ñ"},
      {"lower", {{"operation", "lowercase"}, {"data", "ÀB"}}, "", true, "àb"},
      {"trim unicode spaces", {{"operation", "trim"}, {"data", "\u00a0 x \n"}}, "", true, "x"},
      {"template", {{"operation", "template"}, {"template", "Dear {{who}}"}}, "ignored", true,
       "Dear Ada"},
      {"template required", {{"operation", "template"}}, "", false,
       "transform/template: payload.template is required"},
      {"split at line feeds by default", {{"operation", "split"}}, "a,1\nb,2", true,
       R"(["a,1","b,2"])"},
      {"split at a separator", {{"operation", "split"}, {"separator", ", "}}, "x, y", true,
       R"(["x","y"])"},
      {"join plain forms", {{"operation", "join"}, {"separator", "|"}},
       R"(["a",2,2.5,true,null])", true, "a|2|2.5|true|<nil>"},
      {"join without separator", {{"operation", "join"}}, R"(["a","b"])", true, "ab"},
      {"join needs a list", {{"operation", "join"}}, "a,b", false,
       "transform/join: prev_output must be a JSON array"},
      {"replace all", {{"operation", "replace"}, {"from", "o"}, {"to", "0"}}, "foo bo", true,
       "f00 b0"},
      {"replace keeps placeholders of from/to as written",
       {{"operation", "replace"}, {"from", "{{who}}"}, {"to", "x"}}, "{{who}}!", true, "x!"},
      {"empty from goes around every character",
       {{"operation", "replace"}, {"from", ""}, {"to", "-"}}, "hé", true, "-h-é-"},
      {"length in bytes", {{"operation", "length"}}, "héllo", true, "6"},
      {"length of a list", {{"operation", "length"}}, "[1,2,3]", true, "3"},
      {"length of nothing", {{"operation", "length"}}, "", true, "0"},
  };
  for (const Case& c : cases) check(c);
}

// Bounds count characters and are clamped to the text. A negative start becomes 0, so -4 to 2 on
// "héllo" gives "hé". An end of 0 means to the end, and a start at or past the end gives "".
// Bounds given as text or fractions keep their whole part: "1.9" and 2.7 become 1 and 2, so "abcd"
// gives "b".
TEST(TransformHandler, SliceClampsItsBounds) {
  const Case cases[] = {
      {"list", {{"operation", "slice"}, {"start", 1}, {"end", 3}}, R"(["a","b","c","d"])", true,
       R"(["b","c"])"},
      {"end 0 means to the end", {{"operation", "slice"}, {"start", 1}, {"end", 0}},
       R"(["a","b","c","d"])", true, R"(["b","c","d"])"},
      {"characters, not bytes", {{"operation", "slice"}, {"start", 1}, {"end", 3}}, "héllo", true,
       "él"},
      {"negative start", {{"operation", "slice"}, {"start", -4}, {"end", 2}}, "héllo", true,
       "hé"},
      {"start beyond the end", {{"operation", "slice"}, {"start", 99}}, "héllo", true, ""},
      {"end beyond the length", {{"operation", "slice"}, {"start", 3}, {"end", 99}}, "héllo",
       true, "lo"},
      {"reversed bounds give nothing", {{"operation", "slice"}, {"start", 4}, {"end", 2}},
       "héllo", true, ""},
      {"whole parts, numbers as text", {{"operation", "slice"}, {"start", "1.9"}, {"end", 2.7}},
       "abcd", true, "b"},
      {"no bounds", {{"operation", "slice"}}, "abc", true, "abc"},
      {"huge bounds", {{"operation", "slice"}, {"start", 1e300}, {"end", -1e300}}, "abc", true,
       ""},
  };
  for (const Case& c : cases) check(c);
  // An invalid byte counts as one character and is kept as it is.
  Output raw = run({{"operation", "slice"}, {"start", 1}, {"end", 2}}, "a\xff" "b");
  // The literal is split after \xff so that b is not read as another hex digit. Slicing 1 to 2
  // returns that one invalid byte unchanged.
  EXPECT_EQ(raw.Data, "\xff");
}

// regex_match lists every match in order, and an empty match is listed once between runs, as
// "baab" with a* shows. Flags go inside the pattern, and back-references are refused as bad
// escapes. In a replacement, $n, ${n} and ${name} insert groups and $$ inserts a dollar. An
// unbraced name runs as far as it can: in "$$$1x|${1}x" on "5", "$1x" names a group that does not
// exist and adds nothing, giving "$|5x". Anchors see the whole text, not each position where the
// search resumes.
TEST(TransformHandler, RegularExpressions) {
  const Case cases[] = {
      {"every match", {{"operation", "regex_match"}, {"pattern", R"(\d+)"}}, "a1b22", true,
       R"(["1","22"])"},
      {"no match", {{"operation", "regex_match"}, {"pattern", R"(\d+)"}}, "abc", true, "[]"},
      {"empty matches once between runs", {{"operation", "regex_match"}, {"pattern", "a*"}},
       "baab", true, R"(["","aa",""])"},
      {"flags inside the pattern", {{"operation", "regex_match"}, {"pattern", "(?i)^total.*$"}},
       "TOTAL 5", true, R"(["TOTAL 5"])"},
      {"pattern required", {{"operation", "regex_match"}}, "x", false,
       "transform/regex_match: payload.pattern is required"},
      {"refused pattern", {{"operation", "regex_match"}, {"pattern", "(a"}}, "x", false,
       "transform/regex_match: bad pattern: missing ): (a"},
      {"back-references are refused", {{"operation", "regex_replace"}, {"pattern", R"((a)\1)"}},
       "aa", false, R"(transform/regex_replace: bad pattern: invalid escape sequence: \1)"},
      {"numbered groups",
       {{"operation", "regex_replace"}, {"pattern", R"((\w+)@(\w+))"}, {"replacement", "$2 at ${1}"}},
       "ada@home, bob@work", true, "home at ada, work at bob"},
      {"named groups",
       {{"operation", "regex_replace"},
        {"pattern", R"((?P<d>\d+)/(?P<m>\d+))"},
        {"replacement", "${m}-$d"}},
       "1/2", true, "2-1"},
      {"$$ is a dollar, $name takes the longest name",
       {{"operation", "regex_replace"}, {"pattern", R"((\d+))"}, {"replacement", "$$$1x|${1}x"}},
       "5", true, "$|5x"},
      {"a lone $ stays", {{"operation", "regex_replace"}, {"pattern", "b"}, {"replacement", "$"}},
       "abc", true, "a$c"},
      {"no replacement deletes", {{"operation", "regex_replace"}, {"pattern", "[0-9]"}}, "a1b2",
       true, "ab"},
      {"empty matches", {{"operation", "regex_replace"}, {"pattern", "x*"}, {"replacement", "-"}},
       "abc", true, "-a-b-c-"},
      {"anchors see the whole text",
       {{"operation", "regex_replace"}, {"pattern", "^a"}, {"replacement", "X"}}, "aaa", true,
       "Xaa"},
  };
  for (const Case& c : cases) check(c);
}

// Neither call slows down: with a trailing b there is no match. On the a's alone one match spans
// the whole text, and $1 holds all of it too.
TEST(TransformHandler, RegularExpressionsStayFastOnHostileInput) {
  // A pattern that makes backtracking engines take exponential time, on 30,000 characters.
  const std::string text(30000, 'a');
  Output m = run({{"operation", "regex_match"}, {"pattern", "(a+)+$"}}, text + "b");
  ASSERT_TRUE(m.Success) << m.Error;
  EXPECT_EQ(m.Data, "[]");
  Output r = run({{"operation", "regex_replace"}, {"pattern", "(a+)+$"}, {"replacement", "<$1>"}},
                 text);
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Data, "<" + text + ">");
}

// The header row gives the keys, a quoted field may hold commas, and every value stays a string.
// Each row object comes out with sorted keys, and Meta's row_count counts the rows.
TEST(TransformHandler, ParsesCSVAsTheFileStepDoes) {
  Output ok = run({{"operation", "parse_csv"}}, "name,amount\n\"Hart, Energy\",118.40\nCity,31\n");
  ASSERT_TRUE(ok.Success) << ok.Error;
  EXPECT_EQ(ok.Data, R"([{"amount":"118.40","name":"Hart, Energy"},{"amount":"31","name":"City"}])");
  EXPECT_EQ(ok.Meta["row_count"], 2);
  // Reading stops at the first record that cannot be read.
  Output cut = run({{"operation", "parse_csv"}}, "a,b\n1,2\n3\n4,5\n");
  // The record "3" has too few fields, so only the row before it is kept; the step still succeeds.
  ASSERT_TRUE(cut.Success);
  EXPECT_EQ(cut.Data, R"([{"a":"1","b":"2"}])");
  EXPECT_EQ(cut.Meta["row_count"], 1);
  // Empty text, or a header with an unclosed quote, fails while reading the header.
  Output empty = run({{"operation", "parse_csv"}}, "");
  EXPECT_FALSE(empty.Success);
  EXPECT_TRUE(empty.Error.starts_with("transform/parse_csv: read header: ")) << empty.Error;
  Output bad = run({{"operation", "parse_csv"}}, "\"a,b\n");
  EXPECT_FALSE(bad.Success);
  EXPECT_TRUE(bad.Error.starts_with("transform/parse_csv: read header: ")) << bad.Error;
}

// strip_html, html_to_text and extract_text act alike here. Script and style contents are dropped,
// block elements become line breaks, and each line is trimmed. A fixed set of entities is replaced
// one after another with &amp; first, so "&amp;lt;" ends as "<". An entity outside that set, such
// as &eacute;, stays as written.
TEST(TransformHandler, StripsHTML) {
  const Case cases[] = {
      {"blocks become lines",
       {{"operation", "strip_html"}},
       "<html><head><style>p{color:red}</style><script>var a = '<p>';</script></head>"
       "<body><h1>Title</h1><p>One &amp; two</p><div>  three&nbsp;</div><br/>4 &lt; 5</body>",
       true, "Title\nOne & two\nthree\n4 < 5"},
      {"entities in order", {{"operation", "html_to_text"}}, "&amp;lt;b&amp;gt; &quot;q&quot; &#39;s&#39; &eacute;", true,
       "<b> \"q\" 's' &eacute;"},
      {"scripts only", {{"operation", "extract_text"}}, "<SCRIPT type=x>a</SCRIPT><style>b</style>",
       true, ""},
  };
  for (const Case& c : cases) check(c);
}

// Each check's pattern is tried against the answer. Data is the number passed, a comma, then the
// names of the failing checks joined by spaces, or "none" when all pass. An answer that is blank
// or still holds a {{...}} placeholder scores 0 as "no answer", even though a check would match
// part of it. Checks without a name take their position, counting from 1.
TEST(TransformHandler, ScoresAnswersAgainstFixedPatterns) {
  const json two = json::array({{{"name", "1"}, {"pattern", R"((?mi)^1[:.]\s*391\s*$)"}},
                                {{"name", "2"}, {"pattern", R"((?mi)^2[:.]\s*17\s*$)"}}});
  struct ScoreCase {
    const char* name;
    json checks;
    std::string answer;
    bool ok;
    std::string want;
    int score = 0;
  } const cases[] = {
      {"one of two", two, "1: 391\n2: 18", true, "1,2", 1},
      {"all pass", two, "1. 391\n2: 17 ", true, "2,none", 2},
      {"placeholder left", two, "1: 391\n{{answer}}", true, "0,no answer", 0},
      {"blank answer", two, " \n", true, "0,no answer", 0},
      {"unnamed checks count from 1",
       json::array({{{"pattern", "x"}}, {{"name", ""}, {"pattern", "y"}}}), "z", true, "0,1 2", 0},
      {"no checks", json::array(), "1: 391", false,
       R"(transform/score: payload.checks is required, e.g. [{"name":"1","pattern":"(?mi)^1[:.]\s*391\s*$"}])"},
      {"checks not a list", json("x"), "1", false,
       R"(transform/score: payload.checks is required, e.g. [{"name":"1","pattern":"(?mi)^1[:.]\s*391\s*$"}])"},
      {"a check without pattern", json::array({{{"name", "a"}}}), "1", false,
       R"(transform/score: check "a" has no pattern)"},
      // The bad second pattern fails the step although the answer is empty and the first check
      // would pass: every pattern is compiled before any is applied.
      {"bad pattern first", json::array({{{"pattern", "1"}}, {{"name", "b"}, {"pattern", "(x"}}}),
       "", false, R"(transform/score: check "b": bad pattern: missing ): (x)"},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = run({{"operation", "score"}, {"checks", c.checks}}, c.answer);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    if (c.ok) {
      EXPECT_EQ(out.Meta["score"], c.score);
      // out_of is the number of checks, whether or not they passed.
      EXPECT_EQ(out.Meta["out_of"], c.checks.size());
    }
  }
}

}  // namespace
}  // namespace korvo::handlers
