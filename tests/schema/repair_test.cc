/*
 * Tests the JSON repair helpers: doubling stray backslashes inside strings, closing open strings
 * and brackets, and fixing loose syntax, plus RepairTruncatedJSON, which combines them. slowRepair
 * spells out the repair rules by trying every candidate cut in full, and a randomized test
 * requires the fast search to give the same answer. Further cases bound the work on huge or deeply
 * nested input. Texts nested past base::kMaxJSONDepth come back unchanged.
 */
#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "schema/repair_backslashes.h"
#include "schema/repair_json.h"
#include "schema/workflow.h"

namespace korvo::schema {
namespace {

TEST(RepairBackslashes, DoublesOnlyWhatBreaksTheText) {
  struct Case {
    std::string in, want;  // want "" means nothing to repair
  } const cases[] = {
      {R"({"target":"C:\Users\new.txt"})", R"({"target":"C:\\Users\\new.txt"})"},
      // In a path string even valid escapes are doubled: they stand for folders.
      {R"({"p":"C:\new\test.txt","q":"a\nb"})", R"({"p":"C:\\new\\test.txt","q":"a\nb"})"},
      {R"({"q":"a\nb\t\u00e9\/"})", ""},
      {R"({"q":"50\% off"})", R"({"q":"50\\% off"})"},
      {R"({"q":"keep \\ and \" as they are"})", ""},
      {R"({"p":"D:\x\\y\"z"})", R"({"p":"D:\\x\\y\"z"})"},
      {"{\"q\":\"ends with \\", "{\"q\":\"ends with \\\\"},
      {R"({"q":"\é"})", R"({"q":"\\é"})"},
      {R"(C:\outside\strings)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RepairBackslashes(c.in), c.want);
  }
  // The repaired text must parse as a workflow whose target has single backslashes again, so the
  // doubling is undone by the JSON reader and does not reach the task.
  auto wf = ParseWorkflow(RepairBackslashes(
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"file_op","target":"C:\Users\new.txt"}]})"));
  ASSERT_TRUE(wf) << wf.error();
  EXPECT_EQ(wf->tasks[0].target, R"(C:\Users\new.txt)");
}

TEST(RepairJSON, HelpersFollowTheirRules) {
  // closeBrackets turns the raw newline and tab in the open string into \n and \t and loses the
  // trailing carriage return. It ends the string with a quote, then closes the inner object, the
  // array and the outer object in reverse order, each on its own line.
  EXPECT_EQ(closeBrackets("{\"a\": [1, {\"b\": \"x\ny\tz\r"),
            "{\"a\": [1, {\"b\": \"x\\ny\\tz\"\n}\n]\n}");
  // Brackets inside a string are not counted, and a surplus closer after the finished object is
  // left where it is.
  EXPECT_EQ(closeBrackets(R"({"a": "}]"} ])"), R"({"a": "}]"} ])");
  // The escaped quote does not end the string, so the text is still inside a string at its end and
  // gets a closing quote before the brace.
  EXPECT_EQ(closeBrackets(R"({"a": "q\"})"), "{\"a\": \"q\\\"}\"\n}");

  // Bare keys after { or , get quotes, a key missing one quote gets it, and a trailing comma
  // before } or ] goes. Single quotes, a key with a space, a key inside an array and text inside
  // strings stay as they are.
  struct Case {
    const char* in;
    const char* want;
  } const loose[] = {
      {"{workflow_id: \"x\", tasks: [1, 2,],}", R"({"workflow_id": "x", "tasks": [1, 2]})"},
      {R"({"name:"value"})", R"({"name":"value"})"},
      {"{ _k1 :1,\n k2\": 2 }", "{ \"_k1\" :1,\n \"k2\": 2 }"},
      {"{'single': 1}", "{'single': 1}"},
      {R"({"a": "b, c: d", e: true})", R"({"a": "b, c: d", "e": true})"},
      {"{a b: 1}", "{a b: 1}"},
      {"[x: 1]", "[x: 1]"},
  };
  for (const Case& c : loose) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fixLooseJSONSyntax(c.in), c.want);
  }

  // Starting at the opening quote at index 1, the key is written as "key: with the colon inside
  // the quotes. next is 8, just past the spaces after the colon, where the value's quote begins.
  ColonKey k = colonInsideKey(R"({"key:  "v"})", 1);
  EXPECT_TRUE(k.found);
  EXPECT_EQ(k.key, "key");
  EXPECT_EQ(k.next, 8u);
  EXPECT_FALSE(colonInsideKey(R"({"key": "v"})", 1).found);
  // A key that starts with a digit is not taken for such a key.
  EXPECT_FALSE(colonInsideKey(R"({"1k:"v"})", 1).found);
}

TEST(RepairTruncatedJSON, RepairsTheTypicalDamage) {
  const std::string task = R"({"id":"a","action_type":"notify","target":"stdout"})";
  struct Case {
    std::string name, in, want;
  } const cases[] = {
      {"ends after the first task", R"({"workflow_id":"w","tasks":[)" + task,
       R"({"workflow_id":"w","tasks":[)" + task + "\n]\n}"},
      {"fenced", "```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"bare keys and a trailing comma", "{workflow_id: \"w\", tasks: [],}",
       R"({"workflow_id": "w", "tasks": []})"},
      {"cut inside a string", R"({"workflow_id":"w","description":"half a sent)",
       R"({"workflow_id":"w","description":"half a sent")"
       "\n}"},
      // The trailing words are cut at the last brace, whose object is then closed again.
      {"text around it", "Here you go: {\"a\": {\"b\": 1}} hope it helps", "{\"a\": {\"b\": 1}\n}"},
      {"cut after a colon", R"({"a": 1, "b": )",
       R"({"a": 1)"
       "\n}"},
      {"non-ASCII survives", "{\"t\": \"Grüße, 東京 ✓\", \"u\": [\"é",
       "{\"t\": \"Grüße, 東京 ✓\", \"u\": [\"é\"\n]\n}"},
      {"no brace", "no json here [1,2]", "no json here [1,2]"},
      {"never repairs", "{ this is prose, with commas, and [brackets] }",
       "{ this is prose, with commas, and [brackets] }"},
      {"only a brace", "{", "{\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = RepairTruncatedJSON(c.in);
    EXPECT_EQ(got, c.want);
    // An answer that differs from the input must be a JSON object. When nothing can be repaired
    // the input comes back unchanged, as the no-brace and prose cases show.
    if (got != c.in) {
      EXPECT_TRUE(base::IsJSONObject(got)) << got;
    }
  }
}

// Tries every candidate in full, exactly as the rules describe: the answer the fast search must
// give.
std::string slowRepair(std::string_view text) {
  // A fence is removed only when there are more than two lines, and only from a first or last line
  // that starts with three backticks and is longer than two characters.
  std::string_view s = base::TrimSpace(text);
  std::string unfenced;
  if (s.starts_with("```")) {
    std::vector<std::string> lines = base::Split(s, "\n");
    if (lines.size() > 2) {
      if (lines.front().size() > 2 && lines.front().starts_with("```")) lines.erase(lines.begin());
      if (lines.back().size() > 2 && lines.back().starts_with("```")) lines.pop_back();
      unfenced = std::string(base::TrimSpace(base::Join(lines, "\n")));
      s = unfenced;
    }
  }
  // Text without a brace is given back untouched, as is text for which no cut yields an object.
  std::size_t brace = s.find('{');
  if (brace == std::string_view::npos) return std::string(text);
  std::string work(s.substr(brace));
  // Each round tries the text closed as it is, then closed after the loose-syntax fix, which
  // counts only when it gives a different text. If neither parses as an object, the text is cut
  // back to its last comma, brace or bracket. When that character is the last one, a single
  // character is dropped instead. Trace: {"a": 1, "b": fails both ways, is cut at the comma to
  // {"a": 1, and closes to {"a": 1\n}.
  while (!work.empty()) {
    std::string a = closeBrackets(work);
    if (base::IsJSONObject(a)) return a;
    std::string b = closeBrackets(fixLooseJSONSyntax(work));
    if (b != a && base::IsJSONObject(b)) return b;
    std::size_t cut = work.find_last_of(",{}[]");
    if (cut != std::string::npos && cut != work.size() - 1) {
      work.resize(cut);
    } else {
      work.pop_back();
    }
    work = std::string(base::TrimSpace(work));
  }
  return std::string(text);
}

// A third of the rounds cut a seed at a random length. A third put random text from a small
// alphabet behind a brace, so the search is entered. The rest are random text that may have no
// brace at all.
TEST(RepairTruncatedJSON, GivesTheSameAnswersAsTryingEveryCandidate) {
  const std::string seeds[] = {
      R"({"workflow_id": "w", "tasks": [{"id": "a", "payload": {"n": [1, 2.5, true, null]}, "next": {"on_success": "b"}}, {"id": "b"}]})",
      "{workflow_id: \"w\", tasks: [{id: \"a\", \"target:\"C:/x\", n: 1,}, ],}",
      "{\"a\": \"line\nbreak\ttab\", \"b\\\"q\": [\"\\\\\", \"\xE2\x9C\x93\xFF\"]}",
  };
  const std::string alphabet = "{}[],:\" \n\\ab_1tue\xC3\xA9";
  // A fixed seed makes any failing text reproducible; SCOPED_TRACE prints it.
  std::mt19937 rng(20261215);
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (round % 3 == 0) {
      const std::string& seed = seeds[rng() % std::size(seeds)];
      text = seed.substr(0, rng() % (seed.size() + 1));
    } else {
      std::size_t len = rng() % 40;
      for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
      if (round % 3 == 1) text = "{" + text;
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(RepairTruncatedJSON(text), slowRepair(text));
    ++checked;
  }
  // checked reaches 3000 only if no ASSERT_EQ left the test early.
  EXPECT_EQ(checked, 3000);
}

TEST(RepairTruncatedJSON, LargeHostileTextsFinish) {
  // A megabyte of brackets after a brace used to mean a million full attempts. It nests past the
  // reader's limit, so nothing is tried at all.
  std::string brackets = "{" + std::string(1 << 20, '[');
  EXPECT_EQ(RepairTruncatedJSON(brackets), brackets);
  // Every candidate ending in the 65536 commas fails. Each round drops one trailing comma, and
  // only the bare object is left to close.
  std::string commas = "{\"a\": 1 " + std::string(1 << 16, ',');
  EXPECT_EQ(RepairTruncatedJSON(commas), "{\"a\": 1\n}");
}

// Texts nested past the reader's limit are given back as they are at once (the recipe is then
// refused), however they end; a deep text that stays under the limit is still repaired, and one in
// which nearly every candidate fails ends in bounded work. Before, each of these took from
// seconds to many minutes.
TEST(RepairTruncatedJSON, DeepNestingEndsQuickly) {
  // kMaxJSONDepth counts the outer brace too. The "lists at the limit" case, with limit - 1
  // brackets after it, is still repaired, while one more level makes the whole text come back
  // unchanged.
  const int limit = base::kMaxJSONDepth;
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.append(s);
    return out;
  };
  const std::string head = R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"notify","payload":)";
  struct Case {
    std::string name, in, want;  // want "" means: the input unchanged
  } const cases[] = {
      {"objects one level too deep, closed",
       head + repeat(R"({"a":)", limit + 1) + "1" + std::string(limit + 1, '}') + "}]}", ""},
      {"objects one level too deep, cut off", head + repeat(R"({"a":)", limit + 1), ""},
      {"lists far too deep", R"({"a":)" + std::string(30000, '['), ""},
      {"a closed object then too deep", R"({"a":1})" + std::string(limit + 1, '['), ""},
      {"lists at the limit", R"({"a":)" + std::string(limit - 1, '['),
       R"({"a":)" + std::string(limit - 1, '[') + repeat("\n]", limit - 1) + "\n}"},
      {"objects under the limit cut after a colon", repeat(R"({"a":)", limit - 10), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = RepairTruncatedJSON(c.in);
    EXPECT_EQ(got, c.want.empty() ? c.in : c.want);
  }
}

}  // namespace
}  // namespace korvo::schema
