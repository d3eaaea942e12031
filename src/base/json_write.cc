// JSON writing in Go's output form, and the %v form of JSON values.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace korvo::base {
namespace {

using nlohmann::json;

constexpr char kHex[] = "0123456789abcdef";

bool needsEscape(unsigned char c, bool escape_html) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
         (escape_html && (c == '<' || c == '>' || c == '&'));
}

// The letter of the two-character escape for c, or 0 when c has none.
char shortEscape(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
      return static_cast<char>(c);
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    default:
      return 0;
  }
}

// The text between the quotes of a JSON string.
void appendEscaped(std::string& out, std::string_view s, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (!needsEscape(c, escape_html)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = ValidUTF8Length(p + i, n - i);
      // U+2028 and U+2029 end lines in JavaScript, so they are never written raw.
      const bool line_sep =
          len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (len != 0 && !line_sep) {
        i += len;
        continue;
      }
      out.append(s.substr(run, i - run));
      if (line_sep) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append("\\ufffd");
        ++i;
      }
      run = i;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (const char e = shortEscape(c); e != 0) {
      out.push_back('\\');
      out.push_back(e);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
}

void appendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  appendEscaped(out, s, escape_html);
  out.push_back('"');
}

template <class Int>
void appendInteger(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back as d, from which Go's form is laid out by hand: the
  // fixed form of to_chars prints a large whole number's exact binary value (1.2345678901234567e19
  // as 12345678901234567168) where Go pads the shortest digits with zeros (...567000).
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  const double abs = std::fabs(d);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // Go writes the exponent without the leading zero that C pads it to: 1e-07 -> 1e-7.
    appendInteger(out, exp < 0 ? -exp : exp);
    return;
  }
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int count = static_cast<int>(digits.size());
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (exp + 1 >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exp + 1 - count), '0');
  } else {
    const std::size_t whole = static_cast<std::size_t>(exp) + 1;  // exp >= 0 here
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole);
  }
}

void appendNewline(std::string& out, int indent, std::size_t depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

template <class J>
void appendScalar(std::string& out, const J& v, bool escape_html) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string:
      appendQuoted(out, *v.template get_ptr<const typename J::string_t*>(), escape_html);
      return;
    case nlohmann::detail::value_t::boolean:
      out.append(*v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false");
      return;
    case nlohmann::detail::value_t::number_integer:
      appendInteger(out, *v.template get_ptr<const typename J::number_integer_t*>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      appendInteger(out, *v.template get_ptr<const typename J::number_unsigned_t*>());
      return;
    case nlohmann::detail::value_t::number_float:
      appendJSONNumber(out, *v.template get_ptr<const typename J::number_float_t*>());
      return;
    default:  // null, binary, discarded, and containers handled by the caller
      out.append("null");
      return;
  }
}

// Writes v as if it sat `depth` levels deep. Uses its own stack rather than recursion: values
// read by ParseJSON may nest kMaxJSONDepth deep, too deep for the call stack of a thread.
template <class J>
void appendValue(std::string& out, const J& root, const JSONStyle& style, std::size_t depth) {
  struct Frame {
    const J* container;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  // Writes a scalar or an empty container whole, or opens a container and pushes it.
  auto open = [&](const J& v) {
    if (v.is_object() || v.is_array()) {
      const bool object = v.is_object();
      if (v.empty()) {
        out.append(object ? "{}" : "[]");
        return;
      }
      out.push_back(object ? '{' : '[');
      stack.push_back(Frame{&v, v.cbegin(), true});
      return;
    }
    appendScalar(out, v, style.escape_html);
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::size_t level = depth + stack.size();
    if (f.it == f.container->cend()) {
      const bool object = f.container->is_object();
      stack.pop_back();
      if (style.indent > 0) appendNewline(out, style.indent, level - 1);
      out.push_back(object ? '}' : ']');
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (style.indent > 0) appendNewline(out, style.indent, level);
    if (f.container->is_object()) {
      appendQuoted(out, f.it.key(), style.escape_html);
      out.append(style.indent > 0 ? ": " : ":");
    }
    const J& child = *f.it;
    ++f.it;
    open(child);  // may grow the stack; f is not used after this
  }
}

template <class J>
std::string writeJSON(const J& value, const JSONStyle& style) {
  std::string out;
  appendValue(out, value, style, 0);
  return out;
}

void appendPlain(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      out.append(*v.get_ptr<const json::string_t*>());
      return;
    case json::value_t::boolean:
      out.append(*v.get_ptr<const json::boolean_t*>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
      appendInteger(out, *v.get_ptr<const json::number_integer_t*>());
      return;
    case json::value_t::number_unsigned:
      appendInteger(out, *v.get_ptr<const json::number_unsigned_t*>());
      return;
    case json::value_t::number_float:
      out.append(FormatNumber(*v.get_ptr<const json::number_float_t*>()));
      return;
    default:
      out.append("<nil>");
      return;
  }
}

}  // namespace

std::string WriteJSON(const nlohmann::json& value, JSONStyle style) {
  return writeJSON(value, style);
}

std::string WriteJSON(const nlohmann::ordered_json& value, JSONStyle style) {
  return writeJSON(value, style);
}

JSONWriter::JSONWriter(JSONStyle style) : style_(style) {}

JSONWriter::JSONWriter(JSONStyle style, std::function<void(std::string_view)> sink)
    : style_(style), sink_(std::move(sink)) {}

void JSONWriter::drain(bool all) {
  if (sink_ && !out_.empty() && (all || out_.size() >= kSinkPiece)) {
    sink_(out_);
    out_.clear();
  }
}

void JSONWriter::beforeValue() {
  drain(false);
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  char& top = open_.back();
  if (top == 'A') out_.push_back(',');
  top = 'A';
  if (style_.indent > 0) appendNewline(out_, style_.indent, open_.size());
}

void JSONWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  open_.push_back('o');
}

void JSONWriter::EndObject() {
  const bool had_member = !open_.empty() && open_.back() == 'O';
  if (!open_.empty()) open_.pop_back();
  after_key_ = false;
  if (had_member && style_.indent > 0) appendNewline(out_, style_.indent, open_.size());
  out_.push_back('}');
}

void JSONWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  open_.push_back('a');
}

void JSONWriter::EndArray() {
  const bool had_member = !open_.empty() && open_.back() == 'A';
  if (!open_.empty()) open_.pop_back();
  after_key_ = false;
  if (had_member && style_.indent > 0) appendNewline(out_, style_.indent, open_.size());
  out_.push_back(']');
}

void JSONWriter::Key(std::string_view key) {
  if (!open_.empty()) {
    char& top = open_.back();
    if (top == 'O') out_.push_back(',');
    top = 'O';
    if (style_.indent > 0) appendNewline(out_, style_.indent, open_.size());
  }
  appendQuoted(out_, key, style_.escape_html);
  out_.append(style_.indent > 0 ? ": " : ":");
  after_key_ = true;
}

void JSONWriter::String(std::string_view s) {
  beforeValue();
  if (!sink_) {
    appendQuoted(out_, s, style_.escape_html);
    return;
  }
  // A long text goes out in pieces, each cut before a byte that begins a character, so no
  // character is split and every piece is escaped as the whole text would be.
  out_.push_back('"');
  while (!s.empty()) {
    std::size_t n = std::min(s.size(), kSinkPiece);
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min(s.size(), kSinkPiece);  // only stray continuation bytes
    appendEscaped(out_, s.substr(0, n), style_.escape_html);
    s.remove_prefix(n);
    drain(false);
  }
  out_.push_back('"');
}

void JSONWriter::Bool(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void JSONWriter::Int(std::int64_t i) {
  beforeValue();
  appendInteger(out_, i);
}

void JSONWriter::Number(double d) {
  beforeValue();
  appendJSONNumber(out_, d);
}

void JSONWriter::Null() {
  beforeValue();
  out_.append("null");
}

void JSONWriter::Value(const nlohmann::json& v) {
  beforeValue();
  appendValue(out_, v, style_, open_.size());
}

void JSONWriter::Value(const nlohmann::ordered_json& v) {
  beforeValue();
  appendValue(out_, v, style_, open_.size());
}

std::string JSONWriter::Take() {
  drain(true);
  std::string out = std::move(out_);
  out_.clear();
  open_.clear();
  after_key_ = false;
  return out;
}

std::string FormatJSONNumber(double d) {
  std::string out;
  appendJSONNumber(out, d);
  return out;
}

std::string FormatJSONValue(const nlohmann::json& value) {
  // Iterative for the same reason as appendValue: parsed values may nest very deep.
  struct Frame {
    const json* container;
    json::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      out.append(v.is_object() ? "map[" : "[");
      stack.push_back(Frame{&v, v.cbegin(), true});
      return;
    }
    appendPlain(out, v);
  };
  open(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      stack.pop_back();
      out.push_back(']');
      continue;
    }
    if (!f.first) out.push_back(' ');
    f.first = false;
    if (f.container->is_object()) {
      out.append(f.it.key());
      out.push_back(':');
    }
    const json& child = *f.it;
    ++f.it;
    open(child);
  }
  return out;
}

}  // namespace korvo::base
