// Checking and repairing UTF-8.
#include "base/utf8.h"

namespace korvo::base {
namespace {
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
}  // namespace

// Length of the well-formed UTF-8 sequence starting at p (Unicode table 3-7: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when the byte at p does not start one. This is
// the same rule nlohmann's lexer applies inside strings and Go applies when decoding.
std::size_t ValidUTF8Length(const unsigned char* p, std::size_t n) {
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
std::size_t FirstInvalidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = ValidUTF8Length(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// The text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD, starting
// the work at `from`, the first such byte. Go's decoder reads such bytes the same way, so a
// string holding stray Latin-1 bytes reads instead of failing.
std::string ReplaceInvalidUTF8(std::string_view text, std::size_t from) {
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.substr(0, from));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    const std::size_t len = ValidUTF8Length(p + i, n - i);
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

std::string_view CutUTF8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace korvo::base
