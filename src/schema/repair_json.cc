// Repairing cut-off and loosely written JSON objects.
//
// RepairTruncatedJSON tries a candidate at every structural byte from the end backwards, and
// checking each one in full would make it quadratic (seconds on 64 KiB, a hang on a megabyte of
// brackets). Both transforms it applies are left-to-right with little look-ahead, so every
// candidate shares a long prefix with the transform of the whole text. One parse of that whole
// transform tells how far a JSON reader gets before it fails for good; a candidate whose shared
// prefix already reaches that point fails the same way and is skipped without building it.
// The answers are exactly those of trying every candidate in full.
#include "schema/repair_json.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace korvo::schema {
namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameByte(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// closeBrackets without its closing tail, optionally recording the output length before each
// input byte (offsets[i]) and after the last one (offsets[n]).
struct BracketState {
  bool in_string = false;
  bool escape = false;
  std::vector<char> stack;
};

std::string bracketBody(std::string_view text, BracketState& st,
                        std::vector<std::size_t>* offsets) {
  std::string out;
  out.reserve(text.size() + 8);
  if (offsets) offsets->assign(text.size() + 1, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (offsets) (*offsets)[i] = out.size();
    char c = text[i];
    if (st.escape) {
      out.push_back(c);
      st.escape = false;
      continue;
    }
    if (c == '\\' && st.in_string) {
      out.push_back(c);
      st.escape = true;
      continue;
    }
    if (c == '"') {
      out.push_back(c);
      st.in_string = !st.in_string;
      continue;
    }
    if (!st.in_string) {
      out.push_back(c);
      if (c == '{' || c == '[') {
        st.stack.push_back(c);
      } else if (!st.stack.empty() &&
                 ((c == '}' && st.stack.back() == '{') || (c == ']' && st.stack.back() == '['))) {
        st.stack.pop_back();
      }
      continue;
    }
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  if (offsets) (*offsets)[text.size()] = out.size();
  return out;
}

std::string bracketTail(const BracketState& st) {
  std::string tail;
  if (st.in_string) tail.push_back('"');
  for (auto it = st.stack.rbegin(); it != st.stack.rend(); ++it) {
    tail.push_back('\n');
    tail.push_back(*it == '{' ? '}' : ']');
  }
  return tail;
}

// fixLooseJSONSyntax, optionally recording the output length before each input byte; bytes that
// a key repair steps over get the offset of the step's first byte.
std::string fixLoose(std::string_view text, std::vector<std::size_t>* offsets) {
  std::string out;
  out.reserve(text.size() + 16);
  if (offsets) offsets->assign(text.size() + 1, 0);
  bool in_string = false;
  bool key_may_follow = false;
  std::size_t i = 0;
  auto mark = [&](std::size_t from, std::size_t to) {
    if (!offsets) return;
    for (std::size_t k = from; k < to && k < text.size(); ++k) (*offsets)[k] = out.size();
  };
  while (i < text.size()) {
    char c = text[i];
    mark(i, i + 1);
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        mark(i + 1, i + 2);
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      if (key_may_follow) {
        ColonKey k = colonInsideKey(text, i);
        if (k.found) {
          mark(i, k.next);
          out.push_back('"');
          out.append(k.key);
          out.append("\":");
          key_may_follow = false;
          i = k.next;
          continue;
        }
      }
      out.push_back(c);
      in_string = true;
      key_may_follow = false;
      ++i;
      continue;
    }
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < text.size() && isBlank(text[j])) ++j;
      key_may_follow = false;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
        ++i;
        continue;
      }
      out.push_back(c);
      key_may_follow = true;
      ++i;
      continue;
    }
    if (c == '{') {
      out.push_back(c);
      key_may_follow = true;
      ++i;
      continue;
    }
    if (key_may_follow && isNameStart(c)) {
      std::size_t j = i;
      while (j < text.size() && isNameByte(text[j])) ++j;
      std::size_t after = j;
      if (after < text.size() && text[after] == '"') ++after;
      std::size_t k = after;
      while (k < text.size() && isBlank(text[k])) ++k;
      if (k < text.size() && text[k] == ':') {
        mark(i, after);
        out.push_back('"');
        out.append(text.substr(i, j - i));
        out.push_back('"');
        key_may_follow = false;
        i = after;
        continue;
      }
      out.push_back(c);
      key_may_follow = false;
      ++i;
      continue;
    }
    out.push_back(c);
    if (!isBlank(c)) key_may_follow = false;
    ++i;
  }
  if (offsets) (*offsets)[text.size()] = out.size();
  return out;
}

// Replaces every byte that is not part of well-formed UTF-8 with 'x'. Like the replacement
// character the reader puts there, 'x' is fine inside a string and an error outside one, and it
// keeps every position where it was.
std::string maskInvalidUTF8(std::string_view s) {
  std::string out(s);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = base::FirstInvalidUTF8(s); i < s.size();) {
    std::size_t len = base::ValidUTF8Length(p + i, s.size() - i);
    if (len == 0) {
      out[i] = 'x';
      len = 1;
    }
    i += len;
  }
  return out;
}

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max() / 2;

// Reads the text as JSON and gives how many bytes the reader had taken when it failed for good:
// every text that begins with that many of these bytes fails too. kNever when it did not fail
// before the end of the text.
class FailPoint : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return deeper(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return deeper(); }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    at_ = position;
    return false;
  }

  static std::size_t Of(std::string_view text) {
    std::string masked = maskInvalidUTF8(text);
    FailPoint fp;
    nlohmann::json::sax_parse(masked.begin(), masked.end(), &fp,
                              nlohmann::json::input_format_t::json, true);
    if (fp.too_deep_) return depthFailPoint(masked);
    // A text that merely stops early fails past its last byte, which no candidate reaches.
    return fp.at_;
  }

 private:
  bool deeper() {
    if (++depth_ > base::kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  // The reader took the text as good up to the bracket that went too deep.
  static std::size_t depthFailPoint(std::string_view text) {
    bool in_string = false, escape = false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (escape) {
        escape = false;
      } else if (in_string) {
        if (c == '\\') escape = true;
        if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        if (++depth > base::kMaxJSONDepth) return i + 1;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
    return kNever;
  }

  int depth_ = 0;
  bool too_deep_ = false;
  std::size_t at_ = kNever;
};

// Whether brackets outside strings nest deeper than a JSON reader accepts, counted as closeBrackets
// counts them. Stops at the first bracket past the limit.
bool nestsTooDeep(std::string_view text) {
  bool in_string = false, escape = false;
  int depth = 0;
  for (char c : text) {
    if (escape) {
      escape = false;
    } else if (in_string) {
      if (c == '\\') escape = true;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > base::kMaxJSONDepth) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Room for the reader's one byte of look-ahead and its way of counting.
constexpr std::size_t kSlack = 4;

std::string_view trimRight(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

ColonKey colonInsideKey(std::string_view text, std::size_t quote_pos) {
  std::size_t i = quote_pos + 1;
  if (i >= text.size() || !isNameStart(text[i])) return {};
  std::size_t j = i;
  while (j < text.size() && isNameByte(text[j])) ++j;
  if (j >= text.size() || text[j] != ':') return {};
  std::size_t k = j + 1;
  while (k < text.size() && isBlank(text[k])) ++k;
  if (k >= text.size() || text[k] != '"') return {};
  return {.found = true, .next = k, .key = text.substr(i, j - i)};
}

std::string fixLooseJSONSyntax(std::string_view text) { return fixLoose(text, nullptr); }

std::string closeBrackets(std::string_view text) {
  BracketState st;
  std::string out = bracketBody(text, st, nullptr);
  out.append(bracketTail(st));
  return out;
}

std::string RepairTruncatedJSON(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  std::string unfenced;
  if (s.starts_with("```")) {
    std::vector<std::string> lines = base::Split(s, "\n");
    if (lines.size() > 2) {
      auto fence = [](const std::string& l) { return l.size() > 2 && l.starts_with("```"); };
      if (fence(lines.front())) lines.erase(lines.begin());
      if (fence(lines.back())) lines.pop_back();
      unfenced = std::string(base::TrimSpace(base::Join(lines, "\n")));
      s = unfenced;
    }
  }
  std::size_t brace = s.find('{');
  if (brace == std::string_view::npos) return std::string(text);
  const std::string_view whole = s.substr(brace);
  // A text nested past the reader's limit is no cut-off answer but a hostile one, and each of the
  // many candidates below would cost a full read of it.
  if (nestsTooDeep(whole)) return std::string(text);

  // Most answers are repaired by closing the whole text; try that before any analysis.
  if (std::string a = closeBrackets(whole); base::IsJSONObject(a)) return a;

  // Where the transforms of the whole text fail for good, and how much of each candidate's
  // transform is shared with them.
  std::vector<std::size_t> closed_at, loose_at, loose_closed_at;
  BracketState st;
  const std::size_t closed_fail = FailPoint::Of(bracketBody(whole, st, &closed_at));
  std::string loose = fixLoose(whole, &loose_at);
  BracketState st2;
  const std::size_t loose_fail = FailPoint::Of(bracketBody(loose, st2, &loose_closed_at));
  // Length of the run of key bytes (name bytes, quotes, colons) that ends at each position:
  // the only bytes the loose repair looks ahead over.
  std::vector<std::size_t> key_run(whole.size(), 0);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    char c = whole[i];
    if (isNameByte(c) || c == '"' || c == ':') key_run[i] = 1 + (i > 0 ? key_run[i - 1] : 0);
  }

  // Each full attempt reads its candidate whole. Real answers succeed within a few attempts, but a
  // text in which most candidates fail (thousands of nested objects cut off after a colon, say)
  // would cost minutes; past this many bytes of attempts the repair gives up.
  std::size_t budget = 16 * whole.size() + (std::size_t{256} << 10);
  auto afford = [&budget](std::size_t bytes) {
    if (bytes > budget) return false;
    budget -= bytes;
    return true;
  };

  std::size_t len = whole.size();
  while (len > 0) {
    std::string_view work = whole.substr(0, len);
    if (len < whole.size() && closed_at[len] < closed_fail + kSlack) {
      if (!afford(len)) return std::string(text);
      std::string a = closeBrackets(work);
      if (base::IsJSONObject(a)) return a;
    }
    // The loose repair of this candidate agrees with that of the whole text before `same`.
    std::size_t same = len - 1 - key_run[len - 1];
    if (loose_closed_at[loose_at[same]] < loose_fail + kSlack) {
      // Only reached when the first form failed, so a differing second form is one that differs.
      if (!afford(len)) return std::string(text);
      std::string b = closeBrackets(fixLoose(work, nullptr));
      if (base::IsJSONObject(b)) return b;
    }
    std::size_t cut = work.find_last_of(",{}[]");
    if (cut != std::string_view::npos && cut != len - 1) {
      len = cut;
    } else {
      len -= 1;
    }
    len = trimRight(whole.substr(0, len)).size();
  }
  return std::string(text);
}

}  // namespace korvo::schema
