// JSON reading through nlohmann's SAX parser with our limits, and a writer in Go's output form.
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace korvo::base {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence starting at p (Unicode table 3-7: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when the byte at p does not start one. This is
// the same rule nlohmann's lexer applies inside strings and Go applies when decoding.
std::size_t validSequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Offset of the first byte that is not part of well-formed UTF-8, or text.size().
std::size_t firstInvalidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = validSequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// The text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD, starting
// the work at `from`, the first such byte. Go's decoder reads such bytes the same way, so a
// string holding stray Latin-1 bytes reads instead of failing.
std::string replaceInvalidUTF8(std::string_view text, std::size_t from) {
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, from));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    const std::size_t len = validSequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(kReplacementUTF8);
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kBOMMessage =
    "the text begins with a UTF-8 byte-order mark, which JSON text must not have";

// Faults nlohmann does not report: it skips a leading BOM, and it takes a NUL byte for the end of
// the input, so "[1]\0junk" would read as [1]. Empty when the text has neither.
std::string screenText(std::string_view text) {
  if (text.starts_with(kBOM)) return std::string(kBOMMessage);
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < nul; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "syntax error at line " + std::to_string(line) + ", column " +
         std::to_string(nul - line_start + 1) + ": unexpected NUL byte";
}

std::string depthMessage() {
  return "exceeded max depth: arrays and objects nest deeper than " +
         std::to_string(kMaxJSONDepth) + " levels";
}

// The lexer quotes the whole token it was reading, which for an unterminated string can be the
// rest of a large text; keep only its end, where the fault is.
std::string shortenToken(const std::string& token) {
  constexpr std::size_t kKeep = 40;
  if (token.size() <= kKeep) return token;
  std::size_t start = token.size() - kKeep;
  while (start < token.size() && (static_cast<unsigned char>(token[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return "..." + token.substr(start);
}

// Turns nlohmann's exception text into a plain sentence:
//   "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while
//    parsing value - unexpected '}'; expected '[', '{', or a literal"
// becomes "syntax error at line 1, column 5: unexpected '}'; expected '[', '{', or a literal".
// A text that does not have that shape keeps everything but the bracketed tag.
std::string cleanParseMessage(std::string_view what, const std::string& last_token,
                              std::size_t position) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string message(what);
  // The lexer takes any text whose first byte is EF for a broken BOM. A real BOM never gets
  // here, so the text starts with some other character (U+FFFD for a stray byte, or U+F000 to
  // U+FFFF), which is simply not a JSON value.
  if (message.find("invalid BOM") != std::string::npos) {
    return "syntax error at line 1, column 1: invalid character at the start of the text";
  }
  if (last_token.size() > 40) {
    const std::string quoted = "; last read: '" + last_token + "'";
    const std::size_t at = message.find(quoted);
    if (at != std::string::npos) {
      message.replace(at, quoted.size(), "; last read: '" + shortenToken(last_token) + "'");
    }
  }

  std::string_view rest = message;
  constexpr std::string_view kParseError = "parse error";
  // Other faults, such as a number too large for a double, carry no position in their text.
  if (!rest.starts_with(kParseError)) return message + " at byte " + std::to_string(position);
  rest.remove_prefix(kParseError.size());
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return message;
  std::string_view where = rest.substr(0, colon);  // " at line 1, column 5" or empty
  std::string_view body = rest.substr(colon + 2);
  constexpr std::string_view kSyntax = "syntax error ";
  if (!body.starts_with(kSyntax)) return std::string(body) + std::string(where);
  body.remove_prefix(kSyntax.size());
  std::string_view context;
  constexpr std::string_view kWhile = "while parsing ";
  if (body.starts_with(kWhile)) {
    const std::size_t dash = body.find(" - ");
    if (dash == std::string_view::npos) return message;
    context = body.substr(kWhile.size(), dash - kWhile.size());
    body.remove_prefix(dash + 3);
  } else if (body.starts_with("- ")) {
    body.remove_prefix(2);
  }
  std::string out = "syntax error";
  // "value" is what every top-level fault says; other contexts (object key, object separator)
  // tell the reader where inside a member the text went wrong.
  if (!context.empty() && context != "value") {
    out += " in ";
    out += context;
  }
  out += where;
  out += ": ";
  out += body;
  return out;
}

// Forwards to nlohmann's DOM builder, counting nesting and keeping the error text instead of
// throwing it.
class DomHandler {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit DomHandler(json& root) : dom_(root, /*allow_exceptions_=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(number_integer_t i) { return dom_.number_integer(i); }
  bool number_unsigned(number_unsigned_t u) { return dom_.number_unsigned(u); }
  bool number_float(number_float_t d, const string_t& s) { return dom_.number_float(d, s); }
  bool string(string_t& s) { return dom_.string(s); }
  bool binary(binary_t& b) { return dom_.binary(b); }
  bool key(string_t& k) { return dom_.key(k); }

  bool start_object(std::size_t len) { return enter() && dom_.start_object(len); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t len) { return enter() && dom_.start_array(len); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    error_ = cleanParseMessage(ex.what(), last_token, position);
    // The lexer stops inside a multi-byte character and quotes the bytes it read so far.
    if (const std::size_t bad = firstInvalidUTF8(error_); bad != error_.size()) {
      error_ = replaceInvalidUTF8(error_, bad);
    }
    return dom_.parse_error(position, last_token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJSONDepth) {
      error_ = depthMessage();
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  std::string error_;
};

// Accepts exactly what DomHandler accepts but keeps nothing but the depth and the kind of the
// top value, so checking a text allocates no tree.
class CheckHandler {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool key(string_t&) { return true; }
  bool start_object(std::size_t) { return enter(true); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return enter(false); }
  bool end_array() {
    --depth_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  bool top_is_object() const { return top_is_object_; }

 private:
  bool scalar() {
    seen_ = true;
    return true;
  }
  bool enter(bool object) {
    if (!seen_) top_is_object_ = object;
    seen_ = true;
    return ++depth_ <= kMaxJSONDepth;
  }

  int depth_ = 0;
  bool seen_ = false;
  bool top_is_object_ = false;
};

// Runs the parser over text, reading each invalid UTF-8 byte as U+FFFD. The copy is made only
// for such a text, as nearly every text is valid. False when the handler or parser stopped.
template <class Handler>
bool saxParse(std::string_view text, Handler& handler) {
  const std::size_t bad = firstInvalidUTF8(text);
  if (bad == text.size()) {
    return json::sax_parse(text.data(), text.data() + text.size(), &handler,
                           nlohmann::json::input_format_t::json, /*strict=*/true);
  }
  const std::string fixed = replaceInvalidUTF8(text, bad);
  return json::sax_parse(fixed.data(), fixed.data() + fixed.size(), &handler,
                         nlohmann::json::input_format_t::json, /*strict=*/true);
}

bool checkJSON(std::string_view text, bool want_object) {
  if (!screenText(text).empty()) return false;
  try {
    CheckHandler handler;
    if (!saxParse(text, handler)) return false;
    return !want_object || handler.top_is_object();
  } catch (...) {
    // Only allocation failure can get here; a text we cannot check is not one we accept.
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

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

void appendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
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
      const std::size_t len = validSequenceLength(p + i, n - i);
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
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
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

// ---------------------------------------------------------------------------------------------
// Messages

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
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

std::expected<nlohmann::json, std::string> ParseJSON(std::string_view text) {
  if (std::string fault = screenText(text); !fault.empty())
    return std::unexpected(std::move(fault));
  try {
    json root;
    DomHandler handler(root);
    if (!saxParse(text, handler)) {
      std::string error = handler.error();
      if (error.empty()) error = "the text is not valid JSON";
      return std::unexpected(std::move(error));
    }
    return root;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("reading JSON failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("reading JSON failed"));
  }
}

bool IsValidJSON(std::string_view text) { return checkJSON(text, /*want_object=*/false); }

bool IsJSONObject(std::string_view text) { return checkJSON(text, /*want_object=*/true); }

std::string WriteJSON(const nlohmann::json& value, JSONStyle style) {
  return writeJSON(value, style);
}

std::string WriteJSON(const nlohmann::ordered_json& value, JSONStyle style) {
  return writeJSON(value, style);
}

JSONWriter::JSONWriter(JSONStyle style) : style_(style) {}

void JSONWriter::beforeValue() {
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
  appendQuoted(out_, s, style_.escape_html);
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

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key) {
  const auto* members = object.get_ptr<const json::object_t*>();
  if (members == nullptr) return nullptr;
  if (const auto it = members->find(key); it != members->end()) return &it->second;
  for (const auto& [name, value] : *members) {
    if (equalFoldASCII(name, key)) return &value;
  }
  return nullptr;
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
