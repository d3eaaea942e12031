// JSON reading through nlohmann's SAX parser, with our limits and plain-sentence errors.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace korvo::base {
namespace {

using nlohmann::json;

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

std::string parseErrorText(const char* what, const std::string& last_token, std::size_t position) {
  std::string error = cleanParseMessage(what, last_token, position);
  // The lexer stops inside a multi-byte character and quotes the bytes it read so far.
  if (const std::size_t bad = FirstInvalidUTF8(error); bad != error.size()) {
    error = ReplaceInvalidUTF8(error, bad);
  }
  return error;
}

// Forwards to nlohmann's DOM builder, counting nesting and keeping the error text instead of
// throwing it. J is nlohmann::json or nlohmann::ordered_json.
template <class J>
class DomHandler {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit DomHandler(J& root) : dom_(root, /*allow_exceptions_=*/false) {}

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
    error_ = parseErrorText(ex.what(), last_token, position);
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

  nlohmann::detail::json_sax_dom_parser<J> dom_;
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
  const std::size_t bad = FirstInvalidUTF8(text);
  if (bad == text.size()) {
    return json::sax_parse(text.data(), text.data() + text.size(), &handler,
                           nlohmann::json::input_format_t::json, /*strict=*/true);
  }
  const std::string fixed = ReplaceInvalidUTF8(text, bad);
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

// Follows a path of member names through the events of the parser and builds only the value at
// its end. Each container on the way is a frame; frames on the path know how many names lead to
// them. A repeated name on the path starts the search below it afresh, so its last value wins.
class PathHandler {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  PathHandler(const std::vector<std::string>& path, JSONPathResult& result)
      : path_(path), result_(result) {
    result_ = {};
    result_.outcome =
        path.empty() ? JSONPathResult::Outcome::kFound : JSONPathResult::Outcome::kMissing;
    if (!path.empty()) result_.key = path.front();
  }

  bool null() {
    return scalar([](auto& d) { return d.null(); }, json(nullptr));
  }
  bool boolean(bool b) {
    return scalar([b](auto& d) { return d.boolean(b); }, json(b));
  }
  bool number_integer(number_integer_t i) {
    return scalar([i](auto& d) { return d.number_integer(i); }, json(i));
  }
  bool number_unsigned(number_unsigned_t u) {
    return scalar([u](auto& d) { return d.number_unsigned(u); }, json(u));
  }
  bool number_float(number_float_t f, const string_t& s) {
    return scalar([f, &s](auto& d) { return d.number_float(f, s); }, json(f));
  }
  bool string(string_t& s) {
    if (capture_) return capture_->string(s);
    return scalar([](auto&) { return true; }, json(std::move(s)));
  }
  bool binary(binary_t& b) {
    if (capture_) return capture_->binary(b);
    return scalar([](auto&) { return true; }, json(json::binary_t(std::move(b))));
  }
  bool key(string_t& k) {
    if (capture_) return capture_->key(k);
    Frame& f = frames_.back();
    f.next_level = -1;
    if (f.level >= 0 && static_cast<std::size_t>(f.level) < path_.size() &&
        k == path_[static_cast<std::size_t>(f.level)]) {
      f.next_level = f.level + 1;
    }
    return true;
  }
  bool start_object(std::size_t len) { return open(true, len); }
  bool end_object() { return close(); }
  bool start_array(std::size_t len) { return open(false, len); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    error_ = parseErrorText(ex.what(), last_token, position);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // An open object or array; only objects on the path have a level.
  struct Frame {
    int level = -1;       // names that lead here when on the path, else -1
    int next_level = -1;  // the level of the value that comes next, -1 when off the path
  };

  // The level of the value that comes now: 0 for the top value.
  int valueLevel() const { return frames_.empty() ? 0 : frames_.back().next_level; }

  // A value on the path that is not the last one's cannot be looked into unless it is an object.
  void arrived(int level, bool object) {
    const auto l = static_cast<std::size_t>(level);
    if (l == path_.size()) return;
    if (!object) {
      result_.outcome = JSONPathResult::Outcome::kNotObject;
      result_.key = path_[l];
    }
  }

  template <class Dom>
  bool scalar(Dom forward, json value) {
    if (capture_) return forward(*capture_);
    const int level = valueLevel();
    if (level >= 0) {
      const auto l = static_cast<std::size_t>(level);
      if (l == path_.size()) {
        result_.outcome = JSONPathResult::Outcome::kFound;
        result_.value = std::move(value);
      } else {
        arrived(level, false);
      }
    }
    return true;
  }

  bool open(bool object, std::size_t len) {
    if (++depth_ > kMaxJSONDepth) {
      error_ = depthMessage();
      return false;
    }
    if (capture_) {
      ++capture_depth_;
      return object ? capture_->start_object(len) : capture_->start_array(len);
    }
    const int level = valueLevel();
    if (level >= 0 && static_cast<std::size_t>(level) == path_.size()) {
      result_.outcome = JSONPathResult::Outcome::kFound;
      result_.value = json();
      capture_.emplace(result_.value, /*allow_exceptions_=*/false);
      capture_depth_ = 1;
      return object ? capture_->start_object(len) : capture_->start_array(len);
    }
    if (level >= 0) {
      arrived(level, object);
      // Below this name the search starts afresh: the name's last value wins.
      if (object) {
        result_.outcome = JSONPathResult::Outcome::kMissing;
        result_.key = path_[static_cast<std::size_t>(level)];
      }
    }
    frames_.push_back({.level = object ? level : -1});
    return true;
  }

  bool close() {
    --depth_;
    if (capture_) {
      const bool ok = capture_->end_object_or_array();
      if (--capture_depth_ == 0) capture_.reset();
      return ok;
    }
    frames_.pop_back();
    return true;
  }

  // nlohmann's builder, closing whichever container is open.
  struct Capture : nlohmann::detail::json_sax_dom_parser<json> {
    using nlohmann::detail::json_sax_dom_parser<json>::json_sax_dom_parser;
    bool end_object_or_array() { return closing_object() ? end_object() : end_array(); }
    bool closing_object() const { return open_.back(); }
    bool start_object(std::size_t len) {
      open_.push_back(true);
      return json_sax_dom_parser::start_object(len);
    }
    bool start_array(std::size_t len) {
      open_.push_back(false);
      return json_sax_dom_parser::start_array(len);
    }
    bool end_object() {
      open_.pop_back();
      return json_sax_dom_parser::end_object();
    }
    bool end_array() {
      open_.pop_back();
      return json_sax_dom_parser::end_array();
    }
    std::vector<bool> open_;
  };

  const std::vector<std::string>& path_;
  JSONPathResult& result_;
  std::vector<Frame> frames_;
  std::optional<Capture> capture_;
  int capture_depth_ = 0;
  int depth_ = 0;
  std::string error_;
};

// Runs a handler made by make(result) over the text and gives result, or the reading's sentence.
template <class Result, class Make>
std::expected<Result, std::string> runHandler(std::string_view text, Make make) {
  if (std::string fault = screenText(text); !fault.empty())
    return std::unexpected(std::move(fault));
  try {
    Result result;
    auto handler = make(result);
    if (!saxParse(text, handler)) {
      std::string error = handler.error();
      if (error.empty()) error = "the text is not valid JSON";
      return std::unexpected(std::move(error));
    }
    return result;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("reading JSON failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("reading JSON failed"));
  }
}

template <class J>
std::expected<J, std::string> parseAs(std::string_view text) {
  return runHandler<J>(text, [](J& root) { return DomHandler<J>(root); });
}

}  // namespace

std::expected<nlohmann::json, std::string> ParseJSON(std::string_view text) {
  return parseAs<json>(text);
}

std::expected<JSONPathResult, std::string> ParseJSONAt(std::string_view text,
                                                       const std::vector<std::string>& path) {
  return runHandler<JSONPathResult>(
      text, [&path](JSONPathResult& result) { return PathHandler(path, result); });
}

std::expected<nlohmann::ordered_json, std::string> ParseOrderedJSON(std::string_view text) {
  return parseAs<nlohmann::ordered_json>(text);
}

bool IsValidJSON(std::string_view text) { return checkJSON(text, /*want_object=*/false); }

bool IsJSONObject(std::string_view text) { return checkJSON(text, /*want_object=*/true); }

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key) {
  const auto* members = object.get_ptr<const json::object_t*>();
  if (members == nullptr) return nullptr;
  if (const auto it = members->find(key); it != members->end()) return &it->second;
  for (const auto& [name, value] : *members) {
    if (EqualFoldASCII(name, key)) return &value;
  }
  return nullptr;
}

std::string TextMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = FindMember(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object,
                                         std::string_view key) {
  const auto* members = object.get_ptr<const nlohmann::ordered_json::object_t*>();
  if (members == nullptr) return nullptr;
  const nlohmann::ordered_json* folded = nullptr;
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
    if (EqualFoldASCII(name, key)) folded = &value;  // the last in the document wins
  }
  return folded;
}

}  // namespace korvo::base
