// File-name filters: extensions and name patterns matched character by character.
#include "base/file_match.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"

namespace korvo::base {
namespace {

using Token = FileMatcher::Token;

// The characters of text; a byte that is not part of valid UTF-8 stands for itself, above the
// range of real characters, so it matches only the same byte.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = ValidUTF8Length(p + i, text.size() - i);
    if (n == 0) {
      // An invalid byte such as 0xFF becomes 0x1100FF, which lies past U+10FFFF, so it can equal
      // only the same raw byte in another decoded text and never a real character.
      out.push_back(0x110000 + p[i]);
      ++i;
      continue;
    }
    // The lead byte keeps only its payload bits: 0xFF >> 3 is 0x1F for n = 2, then 0x0F for 3 and
    // 0x07 for 4. Each continuation byte then adds six bits.
    char32_t c = n == 1 ? p[i] : (p[i] & (0xFF >> (n + 1)));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Turns a lowered pattern into tokens for globMatches. It refuses a trailing backslash, a class
// that never closes and a reversed range.
std::expected<std::vector<Token>, std::string> compileGlob(std::string_view pattern) {
  const std::u32string p = decode(pattern);
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'*') {
      // Runs of * collapse into one token, since "**" matches what "*" matches and extra stars
      // would only add backtracking.
      if (tokens.empty() || tokens.back().kind != Token::kStar) tokens.push_back({Token::kStar});
    } else if (c == U'?') {
      tokens.push_back({Token::kAny});
    } else if (c == U'\\') {
      if (++i == p.size()) return std::unexpected("syntax error in pattern");
      tokens.push_back({Token::kChar, p[i]});
    } else if (c == U'[') {
      Token t{Token::kClass};
      ++i;
      if (i < p.size() && p[i] == U'^') {
        t.negated = true;
        ++i;
      }
      bool closed = false;
      while (i < p.size()) {
        // A ] seen while the class is still empty is a member, so "[]a]" holds ] and a, and "[]"
        // is unclosed.
        if (p[i] == U']' && !t.ranges.empty()) {
          closed = true;
          break;
        }
        char32_t lo = p[i];
        // A backslash takes the next character literally. A backslash at the very end leaves i
        // past the end, so the class stays unclosed and is refused.
        if (lo == U'\\' && ++i < p.size()) lo = p[i];
        char32_t hi = lo;
        // A - is a range only when a character other than ] follows. In "[a-]", a and - become
        // separate members before ] closes the class.
        if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
          i += 2;
          hi = p[i];
          if (hi == U'\\' && ++i < p.size()) hi = p[i];
          if (hi < lo) return std::unexpected("syntax error in pattern");
        }
        t.ranges.emplace_back(lo, hi);
        ++i;
      }
      if (!closed) return std::unexpected("syntax error in pattern");
      tokens.push_back(std::move(t));
    } else {
      tokens.push_back({Token::kChar, c});
    }
  }
  return tokens;
}

bool tokenMatches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kAny:
      return true;
    case Token::kChar:
      return t.c == c;
    case Token::kClass: {
      bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                            [c](const auto& r) { return c >= r.first && c <= r.second; });
      // The test inverts itself for [^...]: a character inside the ranges fails, and one outside
      // them passes.
      return in != t.negated;
    }
    case Token::kStar:
      return false;
  }
  return false;
}

// Every token but * takes exactly one character, so going back to the last * is enough.
bool globMatches(const std::vector<Token>& tokens, const std::u32string& name) {
  // On a mismatch, matching restarts at the token after the last * with that star absorbing one
  // more character. For "*b" against "abb", the first a goes to the star, b matches, the second b
  // forces a retry, and the star takes "ab".
  std::size_t t = 0, n = 0;
  std::optional<std::size_t> star_t;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::kStar) {
      star_t = t++;
      star_n = n;
    } else if (t < tokens.size() && tokenMatches(tokens[t], name[n])) {
      ++t;
      ++n;
    } else if (star_t) {
      t = *star_t + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::kStar) ++t;
  // Trailing stars were skipped above, so "abc*" matches "abc". A match holds only when every
  // token has been used.
  return t == tokens.size();
}

}  // namespace

std::expected<FileMatcher, std::string> FileMatcher::New(std::string_view match) {
  FileMatcher m;
  for (const std::string& piece : Split(match, ",")) {
    const std::string entry = ToLower(TrimSpace(piece));
    if (entry.empty()) continue;
    // An entry with none of *, ? or [ is an extension, and a missing dot is added: "PDF" becomes
    // ".pdf".
    if (entry.find_first_of("*?[") == std::string::npos) {
      m.extensions_.push_back(entry.starts_with('.') ? entry : "." + entry);
      continue;
    }
    auto tokens = compileGlob(entry);
    if (!tokens) return std::unexpected(Sprintf("%q: %v", entry, tokens.error()));
    m.patterns_.push_back(std::move(*tokens));
  }
  return m;
}

bool FileMatcher::Matches(std::string_view file_name) const {
  // A blank filter, or one made only of commas, accepts every name.
  if (extensions_.empty() && patterns_.empty()) return true;
  const std::string name = ToLower(file_name);
  for (const std::string& ext : extensions_) {
    // With ".pdf", both "Report.PDF" and a file named just ".pdf" match.
    if (name.ends_with(ext)) return true;
  }
  if (patterns_.empty()) return false;
  // Decoding happens only when some pattern exists, and each pattern must cover the whole name.
  const std::u32string chars = decode(name);
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::vector<Token>& p) { return globMatches(p, chars); });
}

}  // namespace korvo::base
