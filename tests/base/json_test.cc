// Tests for JSON reading limits, the Go-form writer, member lookup and the %v form of values.
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Builds s repeated n times, reserving the full size first; used for texts that are very deeply
// nested.
std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// depth opening brackets followed by depth closing ones, so depth 2 gives [[]].
std::string nestedArrays(int depth) { return repeat("[", depth) + repeat("]", depth); }

// depth objects, each holding the next under key a, with 1 innermost, so depth 2 gives
// {"a":{"a":1}}.
std::string nestedObjects(int depth) { return repeat("{\"a\":", depth) + "1" + repeat("}", depth); }

// One ParseJSON case, shared by the parse, checker and ParseJSONAt tests so all three see the same
// inputs.
struct ParseCase {
  std::string name;
  std::string text;
  // The value read, as WriteJSON writes it compactly; nullopt when reading must fail.
  std::optional<std::string> want;
  // For a failure: text the message must contain.
  std::string error_has = {};
};

// Byte-order marks are refused, and invalid UTF-8 inside a string is read with each bad byte
// replaced by U+FFFD. Outside a string a bad byte is a positioned error. The cases also cover NUL
// bytes, nesting at and one past kMaxJSONDepth, strings of a mebibyte, and integers at the 64-bit
// limits, with a number beyond uint64 read as a double.
std::vector<ParseCase> parseCases() {
  // One mebibyte of x, used for both the unterminated and the terminated long string.
  const std::string mib(1 << 20, 'x');
  return {
      {"empty", "", std::nullopt, "end of input"},
      {"only spaces", "   \n\t ", std::nullopt, "end of input"},
      {"bom", "\xEF\xBB\xBF{}", std::nullopt, "byte-order mark"},
      {"bom alone", "\xEF\xBB\xBF", std::nullopt, "byte-order mark"},
      {"latin-1 byte in string", "{\"s\":\"caf\xE9\"}",
       R"({"s":"caf)"
       "\xEF\xBF\xBD"
       R"("})"},
      {"two invalid bytes", "\"a\xFF\xFE b\"", "\"a\xEF\xBF\xBD\xEF\xBF\xBD b\""},
      {"truncated sequence", "\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"valid multibyte kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"invalid byte outside string", "\xFF", std::nullopt, "line 1, column 1"},
      {"character starting with EF", "\xEF\xBC\x81", std::nullopt, "line 1, column 1"},
      {"letter outside string", " \xC3\xA9", std::nullopt, "line 1, column 2"},
      {"nul in string", std::string("[\"a\0b\"]", 7), std::nullopt, "NUL"},
      {"nul after value", std::string("[1]\0", 4), std::nullopt, "line 1, column 4"},
      {"nul after value on line 2", std::string("[1,\n2]\0x", 8), std::nullopt, "line 2, column 3"},
      {"1 MiB of [", std::string(1 << 20, '['), std::nullopt, "exceeded max depth"},
      {"arrays 10001 deep", nestedArrays(kMaxJSONDepth + 1), std::nullopt, "exceeded max depth"},
      {"objects 10001 deep", nestedObjects(kMaxJSONDepth + 1), std::nullopt, "exceeded max depth"},
      {"arrays 10000 deep", nestedArrays(kMaxJSONDepth), nestedArrays(kMaxJSONDepth)},
      {"objects 9999 deep", nestedObjects(9999), nestedObjects(9999)},
      {"trailing garbage", "{} x", std::nullopt, "line 1, column 4"},
      {"second value", "{} {}", std::nullopt, "expected end of input"},
      {"trailing comma", "[1,]", std::nullopt, "unexpected ']'"},
      {"missing colon", "{\"a\" 1}", std::nullopt, "expected ':'"},
      {"unterminated string", "\"abc", std::nullopt, "missing closing quote"},
      {"unterminated 1 MiB string", "\"" + mib, std::nullopt, "missing closing quote"},
      {"1 MiB string", "\"" + mib + "\"", "\"" + mib + "\""},
      {"number too large", "1e999", std::nullopt, "1e999"},
      {"leading zero", "01", std::nullopt, ""},
      {"comment", "{} // note", std::nullopt, ""},
      {"2^53+1 exact", "9007199254740993", "9007199254740993"},
      {"uint64 max exact", "18446744073709551615", "18446744073709551615"},
      {"int64 min exact", "-9223372036854775808", "-9223372036854775808"},
      {"beyond uint64 is a double", "18446744073709551616", "18446744073709552000"},
      {"fraction", "[0.1,1.5e-7,2E3]", "[0.1,1.5e-7,2000]"},
      {"last duplicate key wins", R"({"a":1,"a":2})", R"({"a":2})"},
      {"white space around", " \r\n\t{\"b\":[true,null],\"a\":\"x\"}\n ",
       R"({"a":"x","b":[true,null]})"},
      {"top-level string", R"("{}")", R"("{}")"},
      {"array of object", "[{}]", "[{}]"},
  };
}

// A case either reads and writes back to the expected compact text, with HTML escaping off, or
// fails. A failure message must name the fault, hide the library's own exception prefix, stay
// under 300 bytes and quote no cut character.
TEST(JSONTest, ParseJSONHostileInputs) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    const auto got = ParseJSON(c.text);
    if (c.want.has_value()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(WriteJSON(*got, {.escape_html = false}), *c.want);
    } else {
      // On an unexpected success, prints what was read.
      ASSERT_FALSE(got.has_value()) << WriteJSON(*got);
      EXPECT_FALSE(got.error().empty());
      EXPECT_EQ(got.error().find("[json.exception"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find(c.error_has), std::string::npos) << got.error();
      // A message quotes at most a short piece of the text, however large the text, and never
      // half a character.
      EXPECT_LT(got.error().size(), 300u) << got.error();
      EXPECT_EQ(WriteJSON(json(got.error())).find("\\ufffd"), std::string::npos) << got.error();
    }
  }
}

// 2^53+1 stays an exact signed integer and uint64 max an unsigned one, while 2.0 stays a float
// even though it is whole.
TEST(JSONTest, ParseJSONKeepsWholeNumbersAsIntegers) {
  const auto got = ParseJSON(R"([9007199254740993, 18446744073709551615, -1, 2.0])");
  ASSERT_TRUE(got.has_value()) << got.error();
  const json& a = *got;
  ASSERT_TRUE(a[0].is_number_integer());
  EXPECT_EQ(a[0].get<std::int64_t>(), 9007199254740993);
  ASSERT_TRUE(a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(a[2].is_number_integer());
  EXPECT_EQ(a[2].get<std::int64_t>(), -1);
  EXPECT_TRUE(a[3].is_number_float());
}

// IsValidJSON and IsJSONObject must answer as ParseJSON does on every case, the hostile ones
// included.
TEST(JSONTest, CheckersAgreeWithParseJSON) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    const auto got = ParseJSON(c.text);
    EXPECT_EQ(IsValidJSON(c.text), got.has_value());
    EXPECT_EQ(IsJSONObject(c.text), got.has_value() && got->is_object());
  }
}

struct WriteCase {
  std::string name;
  json value;
  JSONStyle style;
  std::string want;
};

TEST(JSONTest, WriteJSONInGoForm) {
  // A binary value, which JSON text cannot hold; the writer puts null in its place.
  const json binary = json::binary({1, 2, 3});
  const std::vector<WriteCase> cases = {
      {"compact", json::parse(R"({"b":[true,null],"a":1})"), {}, R"({"a":1,"b":[true,null]})"},
      {"indented",
       json::parse(R"({"a":1,"b":[true,null]})"),
       {.indent = 2},
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}"},
      {"empty containers indented",
       json::parse(R"({"o":{},"l":[],"n":[[],{}]})"),
       {.indent = 2},
       "{\n  \"l\": [],\n  \"n\": [\n    [],\n    {}\n  ],\n  \"o\": {}\n}"},
      {"empty object top", json::object(), {.indent = 4}, "{}"},
      {"empty array top", json::array(), {.indent = 4}, "[]"},
      {"indent 4 nested",
       json::parse(R"([[1,[2]],{"k":"v"}])"),
       {.indent = 4},
       "[\n    [\n        1,\n        [\n            2\n        ]\n    ],\n    {\n        \"k\": \"v\"\n"
       "    }\n]"},
      {"scalar top indented", json("x"), {.indent = 2}, R"("x")"},
      {"short escapes", json("q\"b\\n\nr\rt\tb\bf\f"), {}, R"("q\"b\\n\nr\rt\tb\bf\f")"},
      {"other control bytes",
       json(std::string("\x00\x01\x1f\x7f", 4)),
       {},
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"html escaped", json("<a&b>"), {}, R"("\u003ca\u0026b\u003e")"},
      {"html raw", json("<a&b>"), {.escape_html = false}, R"("<a&b>")"},
      {"html in keys", json{{"<k>", 1}}, {}, R"({"\u003ck\u003e":1})"},
      {"line separators always escaped",
       json("a\xE2\x80\xA8"
            "b\xE2\x80\xA9"),
       {.escape_html = false},
       R"("a\u2028b\u2029")"},
      {"invalid byte",
       json("a\xFF"
            "b"),
       {},
       R"("a\ufffdb")"},
      {"truncated sequence", json("\xE2\x82"), {}, R"("\ufffd\ufffd")"},
      {"overlong slash", json("\xC0\xAF"), {}, R"("\ufffd\ufffd")"},
      {"encoded surrogate", json("\xED\xA0\x80"), {}, R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", json("\xF4\x90\x80\x80"), {}, R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid byte in key", json{{"k\xFF", 1}}, {}, R"({"k\ufffd":1})"},
      {"valid UTF-8 raw",
       json("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"),
       {},
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"integers exact",
       json::array({std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::uint64_t>::max(), 0}),
       {},
       "[-9223372036854775808,18446744073709551615,0]"},
      {"doubles", json::array({5.0, -0.0, 0.1, 1e21, 1e-7}), {}, "[5,-0,0.1,1e+21,1e-7]"},
      {"not finite",
       json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()}),
       {},
       "[null,null,null]"},
      {"binary", json{{"b", binary}}, {}, R"({"b":null})"},
      {"discarded", json(json::value_t::discarded), {}, "null"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteJSON(c.value, c.style), c.want);
  }
}

// An ordered_json is written in insertion order; reading that text back into a plain json sorts
// the keys again.
TEST(JSONTest, WriteJSONOrderedKeepsInsertionOrder) {
  ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = ordered_json::object();
  v["alpha"]["y"] = true;
  v["alpha"]["b"] = ordered_json::array({"<"});
  v["mid"] = ordered_json::array();
  EXPECT_EQ(WriteJSON(v), R"({"zeta":1,"alpha":{"y":true,"b":["\u003c"]},"mid":[]})");
  EXPECT_EQ(WriteJSON(v, {.indent = 2, .escape_html = false}),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"y\": true,\n    \"b\": [\n      \"<\"\n"
            "    ]\n  },\n  \"mid\": []\n}");
  // The same members in a sorted value come out by key.
  const json sorted = json::parse(WriteJSON(v));
  EXPECT_EQ(WriteJSON(sorted), R"({"alpha":{"b":["\u003c"],"y":true},"mid":[],"zeta":1})");
}

// FormatJSONNumber prints as Go's JSON encoder does. Magnitudes from 1e-6 up to below 1e21 get
// plain digits (1e20 prints in full). Outside that range it uses exponent form without a padded
// exponent, so 1e-7 rather than 1e-07. NaN and infinity become null.
TEST(JSONTest, FormatJSONNumberGoForm) {
  const struct {
    double d;
    const char* want;
  } cases[] = {
      {5.0, "5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {2.5e-5, "0.000025"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJSONNumber(c.d), c.want);
  }
}

// The same JSONWriter call sequence goes to a compact and an indented writer. Value embeds a whole
// json, sorted by key just as WriteJSON sorts it.
TEST(JSONTest, JSONWriterRecord) {
  const json payload = json::parse(R"({"b":1,"a":[1,2]})");
  auto record = [&](JSONWriter& w) {
    w.BeginObject();
    w.Key("name");
    w.String("x<y");
    w.Key("tags");
    w.BeginArray();
    w.String("a");
    w.Int(-3);
    w.BeginObject();
    w.EndObject();
    w.EndArray();
    w.Key("empty");
    w.BeginArray();
    w.EndArray();
    w.Key("payload");
    w.Value(payload);
    w.Key("n");
    w.Number(1e-7);
    w.Key("z");
    w.Null();
    w.Key("ok");
    w.Bool(false);
    w.EndObject();
  };

  JSONWriter compact;
  record(compact);
  EXPECT_EQ(compact.Take(),
            R"({"name":"x\u003cy","tags":["a",-3,{}],"empty":[],"payload":{"a":[1,2],"b":1},)"
            R"("n":1e-7,"z":null,"ok":false})");
  // Take hands over the text and empties the writer, so a second Take gives nothing.
  EXPECT_EQ(compact.Take(), "");

  JSONWriter indented({.indent = 2, .escape_html = false});
  record(indented);
  EXPECT_EQ(indented.Take(),
            "{\n"
            "  \"name\": \"x<y\",\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    -3,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"payload\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"n\": 1e-7,\n"
            "  \"z\": null,\n"
            "  \"ok\": false\n"
            "}");

  // After Take the writer starts a fresh record: no comma or indentation carries over.
  indented.BeginArray();
  // Value on an ordered_json keeps its insertion order, k2 before k1, where a plain json would
  // sort them.
  ordered_json ordered;
  ordered["k2"] = 2;
  ordered["k1"] = 1;
  indented.Value(ordered);
  indented.EndArray();
  EXPECT_EQ(indented.Take(), "[\n  {\n    \"k2\": 2,\n    \"k1\": 1\n  }\n]");
}

// A writer with a sink writes the same text, handed over in pieces, however long its strings and
// wherever a piece boundary falls in them (a character of 2, 3 or 4 bytes, U+2028, a stray byte).
TEST(JSONTest, JSONWriterWithASinkWritesTheSameText) {
  // Repeats a pattern of quotes, characters of 2 to 4 bytes, a line separator, a tag, a control
  // byte and, every seventh round, a lone lead byte, until the text reaches 300000 bytes.
  std::string long_text;
  for (int i = 0; long_text.size() < 300000; ++i) {
    long_text += "plain \"quoted\" é ü € 𝄞 \xE2\x80\xA8 <tag> \x01 ";
    if (i % 7 == 0) long_text += "\xC3";  // a character cut off: one stray byte
  }
  // Prefixing 0 to 3 bytes shifts every character against wherever the pieces are cut, so each
  // multi-byte character lands on a boundary at some offset.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    const std::string text = std::string(shift, 'x') + long_text;
    auto record = [&](JSONWriter& w) {
      w.BeginObject();
      w.Key("id");
      w.String("short");
      w.Key("data");
      w.String(text);
      w.Key("more");
      w.BeginArray();
      for (int i = 0; i < 5000; ++i) w.Int(i);
      w.EndArray();
      w.EndObject();
    };
    JSONWriter whole({.indent = 2});
    record(whole);
    std::string pieced;
    std::size_t pieces = 0;
    std::size_t largest = 0;
    // The sink receives the output as pieces as the writer produces them; it joins them, counts
    // them and keeps the largest size.
    JSONWriter sunk({.indent = 2}, [&](std::string_view piece) {
      pieced.append(piece);
      ++pieces;
      largest = std::max(largest, piece.size());
    });
    record(sunk);
    // With a sink the writer has already handed everything over, so Take returns nothing.
    EXPECT_EQ(sunk.Take(), "");
    EXPECT_EQ(pieced, whole.Take());
    EXPECT_GT(pieces, 4u);
    // The cap is 2 × 6 × 65536 = 786432 bytes; every piece must stay below it.
    EXPECT_LT(largest, 2u * 6u * 65536u) << "a piece grew with the text";
  }
}

// Reading only the value at a path agrees with reading the whole text and walking to it: the same
// value, the same faults, the same sentences.
TEST(JSONTest, ParseJSONAtAgreesWithTheWholeTree) {
  using Outcome = JSONPathResult::Outcome;
  // Each case gives a path of object keys. The result is the value found, or kNotObject or
  // kMissing together with the key at which the walk stopped.
  struct Case {
    const char* text;
    std::vector<std::string> path;
    Outcome outcome;
    const char* want;  // kFound: the value; otherwise the key named
  } const cases[] = {
      {R"({"a":{"b":{"c":[1,{"d":2}]}}})", {"a", "b", "c"}, Outcome::kFound, R"([1,{"d":2}])"},
      {R"({"a":{"b":"text"}})", {"a", "b"}, Outcome::kFound, R"("text")"},
      {R"({"a":1})", {}, Outcome::kFound, R"({"a":1})"},
      {R"([{"a":1}])", {"a"}, Outcome::kNotObject, "a"},
      {R"({"a":[{"b":1}]})", {"a", "b"}, Outcome::kNotObject, "b"},
      {R"({"a":"x"})", {"a", "b", "c"}, Outcome::kNotObject, "b"},
      {R"({"a":{"x":1}})", {"a", "b"}, Outcome::kMissing, "b"},
      {R"({"A":1})", {"a"}, Outcome::kMissing, "a"},
      {R"({})", {"a"}, Outcome::kMissing, "a"},
      // A repeated name: its last value counts, also below it.
      {R"({"a":{"b":1},"a":{"c":2}})", {"a", "b"}, Outcome::kMissing, "b"},
      {R"({"a":{"c":2},"a":{"b":{"x":[3]}}})", {"a", "b"}, Outcome::kFound, R"({"x":[3]})"},
      {R"({"a":{"b":{"x":1}},"a":5})", {"a", "b"}, Outcome::kNotObject, "b"},
      {R"({"a":5,"a":{"b":[]}})", {"a", "b"}, Outcome::kFound, "[]"},
      // Names inside arrays and off the path are never taken for the path.
      {R"({"z":{"a":{"b":1}},"l":[{"a":{"b":2}}],"a":{"b":3}})", {"a", "b"}, Outcome::kFound, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJSONAt(c.text, c.path);
    // A well-formed text always succeeds, even when the path is absent; a path problem shows in
    // outcome, not as an error.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->outcome, c.outcome);
    if (c.outcome == Outcome::kFound) {
      EXPECT_EQ(WriteJSON(got->value), c.want);
    } else {
      EXPECT_EQ(got->key, c.want);
    }
  }
  // Faults are those of ParseJSON, word for word, wherever they stand.
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    const auto whole = ParseJSON(c.text);
    const auto at = ParseJSONAt(c.text, {"a"});
    ASSERT_EQ(at.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(at.error(), whole.error());
    }
  }
  // The fault lies past a's value, behind an unclosed array and a kilobyte of blanks. ParseJSONAt
  // must still report it in ParseJSON's words, so it reads to the end instead of stopping once a
  // is found.
  const std::string late_fault = R"({"a":1,"b":[1,2,)" + std::string(1000, ' ') + "}";
  ASSERT_FALSE(ParseJSON(late_fault).has_value());
  EXPECT_EQ(ParseJSONAt(late_fault, {"a"}).error(), ParseJSON(late_fault).error());
}

// 9999 nested objects and kMaxJSONDepth nested arrays must be written back exactly, compact,
// indented and by FormatJSONValue, without running out of stack.
TEST(JSONTest, DeepValuesWriteWithoutRecursion) {
  const std::string text = nestedObjects(9999);
  const auto got = ParseJSON(text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(WriteJSON(*got), text);
  const std::string indented = WriteJSON(*got, {.indent = 1});
  // With indent 1, the first two lines open the outer object and the first one inside it.
  EXPECT_EQ(indented.substr(0, 10), "{\n \"a\": {\n");
  EXPECT_EQ(indented.back(), '}');

  const auto arrays = ParseJSON(nestedArrays(kMaxJSONDepth));
  ASSERT_TRUE(arrays.has_value()) << arrays.error();
  EXPECT_EQ(FormatJSONValue(*arrays), nestedArrays(kMaxJSONDepth));
}

// FindMember tries the exact key first and then an ASCII-only case-folded match. On a folded match
// it takes the first key in the object's sorted byte order.
TEST(JSONTest, FindMemberExactThenFolded) {
  const json object = json::parse(R"({"Name":1,"name":2,"NAME":3,"other":4,"\u00c9":5})");
  const struct {
    const char* key;
    std::optional<int> want;
  } cases[] = {
      {"name", 2},
      {"Name", 1},
      {"NAME", 3},
      {"nAmE", 3},  // first in the value's (byte) order: "NAME" < "Name" < "name"
      {"OTHER", 4},
      {"\xC3\x89", 5},
      {"\xC3\xA9", std::nullopt},  // folding is ASCII only
      {"nam", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const json* got = FindMember(object, c.key);
    if (!c.want.has_value()) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->get<int>(), *c.want);
  }
  // Only objects are searched: an array, a string or a null gives null even when it holds a
  // matching member.
  EXPECT_EQ(FindMember(json::array({json{{"name", 1}}}), "name"), nullptr);
  EXPECT_EQ(FindMember(json("name"), "name"), nullptr);
  EXPECT_EQ(FindMember(json(), "name"), nullptr);
}

// FormatJSONValue prints as Go's %v does. Strings come out bare and null as <nil>. Arrays are
// space-separated inside brackets, and objects print as map[key:value ...] in key order. Doubles
// take FormatNumber's form.
TEST(JSONTest, FormatJSONValuePlainForm) {
  const struct {
    json value;
    const char* want;
  } cases[] = {
      {json("two words"), "two words"},
      {json(42), "42"},
      {json(-7), "-7"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json(9007199254740993), "9007199254740993"},
      {json(1.5), "1.5"},
      // Doubles take the %v form, not the JSON one: 2.5e+06 where WriteJSON has 2500000.
      {json(2.5e6), "2.5e+06"},
      {json(1e-5), "1e-05"},
      {json(true), "true"},
      {json(false), "false"},
      {json(), "<nil>"},
      {json::array(), "[]"},
      {json::object(), "map[]"},
      {json::parse(R"([1,"a b",null,[true]])"), "[1 a b <nil> [true]]"},
      {json::parse(R"({"b":[1,2],"a":{"c":null},"A":"x"})"), "map[A:x a:map[c:<nil>] b:[1 2]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJSONValue(c.value), c.want);
  }
}

}  // namespace
}  // namespace korvo::base
