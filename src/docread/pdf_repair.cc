// The two rescues for a damaged PDF: correcting a wrong "startxref" number in place, and
// salvaging the literal strings of the raw bytes.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "docread/readers.h"

namespace korvo::docread {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the digits of the last `startxref\s+(\d+)` begin, and how many there are.
struct Pointer {
  std::size_t at = 0;
  std::size_t width = 0;
};

// The last match, not the first: readers follow the pointer at the end of the file, and an
// incrementally saved PDF carries one per revision.
std::optional<Pointer> lastStartXref(std::string_view pdf) {
  constexpr std::string_view kKey = "startxref";
  std::size_t from = pdf.size();
  while (from > 0) {
    const std::size_t k = pdf.rfind(kKey, from - 1);
    if (k == std::string_view::npos) return std::nullopt;
    std::size_t i = k + kKey.size();
    const std::size_t spaces = i;
    while (i < pdf.size() && isSpace(pdf[i])) ++i;
    const std::size_t digits = i;
    while (i < pdf.size() && isDigit(pdf[i])) ++i;
    if (i > spaces && digits > spaces && i > digits) return Pointer{digits, i - digits};
    from = k;
  }
  return std::nullopt;
}

// "N G obj": where a cross-reference stream (PDF 1.5 and later) begins.
bool objectAt(std::string_view pdf, std::size_t at) {
  std::size_t i = at;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < pdf.size() && isDigit(pdf[i])) ++i;
    return i > start;
  };
  const auto spaces = [&] {
    const std::size_t start = i;
    while (i < pdf.size() && isSpace(pdf[i])) ++i;
    return i > start;
  };
  return digits() && spaces() && digits() && spaces() && pdf.substr(i).starts_with("obj");
}

// An "xref" keyword in [lo, hi), not the tail of "startxref".
std::size_t findXref(std::string_view pdf, std::size_t lo, std::size_t hi) {
  const std::string_view window = pdf.substr(lo, hi - lo);
  for (std::size_t p = window.find("xref"); p != std::string_view::npos;
       p = window.find("xref", p + 1)) {
    const std::size_t at = lo + p;
    if (at >= 5 && pdf.substr(at - 5, 5) == "start") continue;
    return at;
  }
  return std::string_view::npos;
}

void appendUTF8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A literal string's bytes (between its parentheses) as UTF-8 text: each byte is the Latin-1
// character of that code, after the escapes.
std::string decodeLiteral(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c != '\\') {
      appendUTF8(out, c);
      continue;
    }
    if (++i >= raw.size()) break;  // a lone backslash at the very end
    const char e = raw[i];
    switch (e) {
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case '\n':
      case '\r':
        continue;  // a line continuation
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      std::uint32_t code = 0;
      std::size_t n = 0;
      while (n < 3 && i < raw.size() && raw[i] >= '0' && raw[i] <= '7') {
        code = code * 8 + static_cast<std::uint32_t>(raw[i] - '0');
        ++i;
        ++n;
      }
      --i;
      appendUTF8(out, code);
      continue;
    }
    appendUTF8(out, static_cast<unsigned char>(e));
  }
  return out;
}

bool worthKeeping(std::string_view s) {
  if (s.size() < 4) return false;
  std::size_t chars = 0;
  std::size_t printable = 0;
  bool letter = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t code = b;
    std::size_t len = 1;
    if (b >= 0xE0 && i + 2 < s.size()) {
      code = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if (b >= 0xC0 && i + 1 < s.size()) {
      code = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    }
    ++chars;
    if (code >= 32 && code != 127) ++printable;
    if ((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z')) letter = true;
    i += len;
  }
  return printable >= chars * 3 / 4 && letter;
}

}  // namespace

std::optional<std::string> RepairStartXref(std::string_view pdf) {
  const std::optional<Pointer> ptr = lastStartXref(pdf);
  if (!ptr) return std::nullopt;
  std::uint64_t stated = 0;
  const char* first = pdf.data() + ptr->at;
  const auto [end, ec] = std::from_chars(first, first + ptr->width, stated);
  if (ec != std::errc() || end != first + ptr->width) return std::nullopt;
  // A pointer at a cross-reference table or stream is right; only a wrong one is repaired.
  if (stated < pdf.size() && (pdf.substr(stated).starts_with("xref") || objectAt(pdf, stated))) {
    return std::nullopt;
  }
  const std::size_t lo = stated > 256 ? static_cast<std::size_t>(stated - 256) : 0;
  const std::size_t hi =
      static_cast<std::size_t>(std::min<std::uint64_t>(pdf.size(), stated + 4096));
  std::size_t actual = lo < hi ? findXref(pdf, lo, hi) : std::string_view::npos;
  if (actual == std::string_view::npos) actual = pdf.find("xref");
  if (actual == std::string_view::npos || actual == stated) return std::nullopt;
  std::string digits = std::to_string(actual);
  if (digits.size() > ptr->width) return std::nullopt;
  digits.insert(0, ptr->width - digits.size(), '0');
  std::string repaired(pdf);
  repaired.replace(ptr->at, ptr->width, digits);
  return repaired;
}

std::expected<Result, std::string> Salvage(std::string_view pdf, const std::string& note) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < pdf.size(); ++i) {
    if (pdf[i] != '(') continue;
    int depth = 0;
    std::size_t j = i;
    bool closed = false;
    for (; j < pdf.size(); ++j) {
      const char c = pdf[j];
      if (c == '\\') {
        ++j;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        closed = true;
        break;
      }
    }
    if (!closed) continue;  // no closing parenthesis: go on at the next byte
    std::string text(base::TrimSpace(decodeLiteral(pdf.substr(i + 1, j - i - 1))));
    i = j;
    if (!worthKeeping(text) || !seen.insert(text).second) continue;
    kept.push_back(std::move(text));
  }
  if (kept.empty()) {
    return std::unexpected(
        "this PDF could not be read. It may be a scan with no text in it, or password-protected, or damaged");
  }
  return Result{.Text = base::Join(kept, "\n"),
                .Kind = "pdf",
                .Method = "pdf-salvage",
                .Pages = 0,
                .Note = note};
}

}  // namespace korvo::docread
