/*
 * Tests the payload readers, which pull one member of a JSON object as a string, text, number,
 * integer, flag or list of strings. Each reader returns nullopt when the member is missing or of a
 * kind it will not convert. Every case reads the one shared kPayload. Find and Member are compared
 * on a null member and on inputs that are not objects.
 */
#include "handlers/payload.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace korvo::handlers {
namespace {

const nlohmann::json kPayload = nlohmann::json::parse(R"({
  "name": "a.txt", "count": 3, "ratio": 2.5, "big": 1e300, "text_num": " 30 ",
  "whole_text": "2.0", "on": true, "yes": "Yes", "off": "0", "maybe": "perhaps",
  "none": null, "list": ["a", 2, true, {"x": 1}, null], "obj": {"k": "v"}
})");

// String takes only JSON strings, while Text also renders numbers and booleans but not objects.
// Number trims and parses numeric text. Int also needs a whole value that fits int64, so "2.0"
// gives 2 and 2.5 gives nothing. Flag takes booleans, numbers and words such as "Yes" or "0", but
// not other words.
TEST(Payload, ReadsEachKindLeniently) {
  EXPECT_EQ(payload::String(kPayload, "name"), "a.txt");
  EXPECT_EQ(payload::String(kPayload, "count"), std::nullopt);  // strict: names are never made up
  EXPECT_EQ(payload::String(kPayload, "none"), std::nullopt);
  EXPECT_EQ(payload::String(nlohmann::json::array(), "name"), std::nullopt);

  EXPECT_EQ(payload::Text(kPayload, "count"), "3");
  EXPECT_EQ(payload::Text(kPayload, "ratio"), "2.5");
  EXPECT_EQ(payload::Text(kPayload, "on"), "true");
  EXPECT_EQ(payload::Text(kPayload, "obj"), std::nullopt);
  EXPECT_EQ(payload::Text(kPayload, "missing"), std::nullopt);

  EXPECT_EQ(payload::Number(kPayload, "text_num"), 30);
  EXPECT_EQ(payload::Number(kPayload, "ratio"), 2.5);
  EXPECT_EQ(payload::Number(kPayload, "name"), std::nullopt);
  EXPECT_EQ(payload::Number(kPayload, "on"), std::nullopt);

  EXPECT_EQ(payload::Int(kPayload, "count"), 3);
  EXPECT_EQ(payload::Int(kPayload, "whole_text"), 2);
  EXPECT_EQ(payload::Int(kPayload, "ratio"), std::nullopt);
  EXPECT_EQ(payload::Int(kPayload, "big"), std::nullopt);  // beyond int64, not a wrapped value

  EXPECT_EQ(payload::Flag(kPayload, "on"), true);
  EXPECT_EQ(payload::Flag(kPayload, "yes"), true);
  EXPECT_EQ(payload::Flag(kPayload, "off"), false);
  EXPECT_EQ(payload::Flag(kPayload, "count"), true);
  EXPECT_EQ(payload::Flag(kPayload, "maybe"), std::nullopt);

  // From a list only the string, number and boolean items are kept, rendered as text; the object
  // and the null are dropped. A lone string becomes a one-item list.
  EXPECT_EQ(payload::Strings(kPayload, "list"), (std::vector<std::string>{"a", "2", "true"}));
  EXPECT_EQ(payload::Strings(kPayload, "name"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(payload::Strings(kPayload, "obj"), std::nullopt);
}

// Find treats a JSON null member as missing, while Member returns it. Both give nullptr for a
// missing key, for an array and for a null payload.
TEST(Payload, FindCountsNullAsAbsentMemberKeepsIt) {
  struct Case {
    nlohmann::json p;
    const char* key;
    const char* find;    // Find's member as JSON text, or "" for nullptr
    const char* member;  // Member's likewise
  } const cases[] = {
      {kPayload, "none", "", "null"},
      {kPayload, "count", "3", "3"},
      {kPayload, "missing", "", ""},
      {nlohmann::json::array({1}), "0", "", ""},
      {nullptr, "none", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const nlohmann::json* found = payload::Find(c.p, c.key);
    const nlohmann::json* member = payload::Member(c.p, c.key);
    EXPECT_EQ(found ? found->dump() : "", c.find);
    EXPECT_EQ(member ? member->dump() : "", c.member);
  }
}

}  // namespace
}  // namespace korvo::handlers
