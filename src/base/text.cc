// Text helpers: Unicode-aware trimming and lower-casing on top of utf8proc.
#include "base/text.h"

#include <utf8proc.h>

namespace korvo::base {
namespace {

// The code points TrimSpace counts as white space: the ASCII controls tab to carriage return, the
// blank, the listed code points and the range U+2000 to U+200A. The -1 that decodeAt returns for a
// bad byte is never space.
bool isUnicodeSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at s[i]; n is its length in bytes (1 and -1 for an invalid byte).
utf8proc_int32_t decodeAt(std::string_view s, std::size_t i, utf8proc_ssize_t& n) {
  utf8proc_int32_t c = -1;
  n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                       static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // A zero or negative length means an invalid or truncated sequence; reporting one byte lets
  // callers step past it.
  if (n <= 0) {
    n = 1;
    return -1;
  }
  return c;
}

}  // namespace

std::size_t SpaceLengthAt(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which no case matches, so a sequence cut off by the end of s
  // gives 0.
  const auto b = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  // Matches the encoded bytes without decoding; each multi-byte case gives its full length only
  // when every following byte fits, and 0 otherwise.
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
      }
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    case 0xE3:
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    utf8proc_ssize_t n;
    utf8proc_int32_t c = decodeAt(s, start, n);
    // An invalid byte decodes to -1 and stops the trimming, so it is kept.
    if (!isUnicodeSpace(c)) break;
    start += static_cast<std::size_t>(n);
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point (at most four bytes).
    std::size_t begin = end - 1;
    // Steps back over continuation bytes, but never past start and never more than three bytes.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    utf8proc_ssize_t n;
    utf8proc_int32_t c = decodeAt(s, begin, n);
    // If the sequence found does not end exactly at end, the tail is not one whole valid character
    // and trimming stops there.
    if (begin + static_cast<std::size_t>(n) != end || !isUnicodeSpace(c)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string_view TrimSpaceAndQuotes(std::string_view s) {
  // Trimming comes first, so quotes behind outer blanks are reached; blanks inside the quotes are
  // kept, and every leading and trailing quote is removed.
  s = TrimSpace(s);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// White space (Unicode included) collapsed to single blanks, none at either end.
std::string CollapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = SpaceLengthAt(text, i); n > 0) {
      // Space only sets a pending blank, which is written before the next non-space byte. It stays
      // false while out is empty, so leading space is dropped, and a blank still pending at the
      // end is never written.
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(text[i++]);
  }
  return out;
}

namespace {

// Maps every letter through the case function; bytes that are not valid UTF-8 stay as they are.
std::string mapCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // ASCII is handled without the library: A to Z and a to z shift by 32.
    if (b < 0x80) {
      char c = static_cast<char>(b);
      if (upper && b >= 'a' && b <= 'z') c = static_cast<char>(b - 32);
      if (!upper && b >= 'A' && b <= 'Z') c = static_cast<char>(b + 32);
      out.push_back(c);
      ++i;
      continue;
    }
    utf8proc_ssize_t n;
    utf8proc_int32_t c = decodeAt(s, i, n);
    if (c < 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // ß has no one-letter capital in the simple case mapping; the library's answer (ẞ) is not
    // what people write.
    utf8proc_int32_t mapped = upper ? (c == 0xDF ? c : utf8proc_toupper(c)) : utf8proc_tolower(c);
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(mapped, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    // Advances by the input length, not the output length, since the mapped character may encode
    // to a different number of bytes.
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return mapCase(s, false); }

std::string ToUpper(std::string_view s) { return mapCase(s, true); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Different lengths are never equal; bytes outside A to Z, non-ASCII bytes included, must match
  // exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    // Pieces between separators are kept even when empty: "a,,b" split at "," gives a, an empty
    // piece and b.
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The text after the last separator is always added, so "" gives one empty piece and a trailing
  // separator gives a final empty one.
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t at; (at = text.find(from, done)) != std::string_view::npos;
       done = at + from.size()) {
    out.append(text.substr(done, at - done));
    out.append(to);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace korvo::base
