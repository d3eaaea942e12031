// JSON reading and writing in the program's one form: nlohmann::json values, our own writer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::base {

// How deep arrays and objects may nest before reading refuses the text.
inline constexpr int kMaxJSONDepth = 10000;

// Reads exactly one JSON value followed by nothing but white space. The text must be UTF-8
// without a byte-order mark; an invalid UTF-8 byte inside a string reads as U+FFFD.
// Whole numbers that fit in 64 bits stay exact integers; other numbers are doubles.
// When a key repeats in an object, the last one wins. Never throws, never crashes: a bad text,
// nesting deeper than kMaxJSONDepth, a NUL byte or a BOM gives a sentence with the reader's
// detail, such as "syntax error at line 1, column 4: invalid literal; last read: '{} x'; expected
// end of input" (no area prefix: callers add theirs).
[[nodiscard]] std::expected<nlohmann::json, std::string> ParseJSON(std::string_view text);

// As ParseJSON, keeping each object's members in the order of the text (a repeated key keeps the
// place of its first appearance and the value of its last).
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> ParseOrderedJSON(
    std::string_view text);

// Where a path of member names leads in a JSON text.
struct JSONPathResult {
  enum class Outcome : std::uint8_t {
    kFound,      // value holds what the path leads to
    kNotObject,  // the value before key is not an object, so key cannot be looked up in it
    kMissing,    // the object on the path has no member key
  };
  Outcome outcome = Outcome::kFound;
  nlohmann::json value;
  std::string key;
};

// Reads the text exactly as ParseJSON does (the same faults, the same sentences) but keeps only
// the value at the end of the path, each name looked up exactly, so a large document costs no
// more memory than that value. As in ParseJSON a repeated name's last value counts. An empty
// path leads to the whole value.
[[nodiscard]] std::expected<JSONPathResult, std::string> ParseJSONAt(
    std::string_view text, const std::vector<std::string>& path);

// True when ParseJSON would succeed; cheaper, as it builds no value.
bool IsValidJSON(std::string_view text);

// True when ParseJSON would succeed and the value is an object.
bool IsJSONObject(std::string_view text);

struct JSONStyle {
  // 0 writes compactly; otherwise each level is indented by this many blanks, "key": value.
  int indent = 0;
  // Writes "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = true;
};

// Writes a value: object members in the order the value holds them (ascending byte order
// for nlohmann::json, insertion order for nlohmann::ordered_json); strings with
// \" \\ \n \r \t \b \f, other control characters as \u00XX, U+2028 and U+2029 as \u2028 and
// \u2029, each invalid UTF-8 byte as \ufffd; numbers in Go's form (5 not 5.0, 0.1, 1e+21,
// 1e-7; integers exactly); NaN and infinities as null. An empty object is {} and an empty
// array [] in both forms. No line end is added.
std::string WriteJSON(const nlohmann::json& value, JSONStyle style = {});
std::string WriteJSON(const nlohmann::ordered_json& value, JSONStyle style = {});

// Writes records member by member, so their members keep their declared order.
// Use: BeginObject(); Key("a"); String("x"); Key("b"); Value(payload); EndObject(); Take().
class JSONWriter {
 public:
  explicit JSONWriter(JSONStyle style = {});
  // Hands the text to sink in pieces of about 64 KiB as it is written, long strings included,
  // instead of keeping it all, for a large document written straight to a stream. Take hands
  // over the rest and gives "".
  JSONWriter(JSONStyle style, std::function<void(std::string_view)> sink);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Int(std::int64_t i);
  void Number(double d);
  void Null();
  void Value(const nlohmann::json& v);
  void Value(const nlohmann::ordered_json& v);

  // The text written so far; the writer is empty afterwards.
  std::string Take();
  // Makes room for n bytes of text up front, for a writer that knows about how much it will write.
  void Reserve(std::size_t n) { out_.reserve(n); }

 private:
  static constexpr std::size_t kSinkPiece = std::size_t{64} * 1024;
  void beforeValue();
  void drain(bool all);
  JSONStyle style_;
  std::function<void(std::string_view)> sink_;
  std::string out_;
  // One entry per open object or array: whether it has a member yet.
  std::string open_;  // 'o' or 'a' per level, upper case once the level has a member
  bool after_key_ = false;
};

// A JSON number in Go's JSON form (as WriteJSON writes it).
std::string FormatJSONNumber(double d);

// The member of an object whose key equals key exactly, else the first whose key equals it
// without regard to ASCII letter case, else nullptr (also for a value that is not an object).
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);
// The same in document order: the member whose key equals key exactly, else the last one whose
// key equals it without regard to ASCII letter case.
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object,
                                         std::string_view key);
// The text of the member FindMember finds, or "" when there is none or it is not text.
std::string TextMember(const nlohmann::json& object, std::string_view key);

// A JSON value in the %v form of messages: text as it is, numbers by FormatNumber (integers in
// full), true/false, <nil> for null, lists as [a b] and objects as map[k:v k2:v2].
std::string FormatJSONValue(const nlohmann::json& value);

}  // namespace korvo::base
