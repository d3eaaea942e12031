// Message formatting that prints exactly what Go's fmt and strconv print for the same verbs.
#include "base/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace korvo::base {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

// Widths and precisions past this come from a broken format, not a real request; Go stops
// parsing them at the same bound.
constexpr int kMaxNumber = 1'000'000;

// A double has at most 767 significant decimal digits, so asking for more only adds zeros.
constexpr int kMaxSignificant = 800;

// Keeps FormatFixed's memory bounded whatever it is asked for.
constexpr int kMaxDecimals = 10 * kMaxNumber;

struct Rune {
  char32_t value;
  std::size_t width;
  bool valid;
};

// Go's decoding rules: overlong forms, surrogates and values past U+10FFFF are invalid, and an
// invalid sequence consumes a single byte so that every bad byte is reported on its own.
Rune decodeRune(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kRuneError, 1, false};
  std::size_t need = 0;
  char32_t r = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return bad;
  }
  if (s.size() - i < need) return bad;
  if (at(1) < lo || at(1) > hi) return bad;
  r = (r << 6) | (at(1) & 0x3F);
  for (std::size_t k = 2; k < need; ++k) {
    if (at(k) < 0x80 || at(k) > 0xBF) return bad;
    r = (r << 6) | (at(k) & 0x3F);
  }
  return {r, need, true};
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).width) ++n;
  return n;
}

// Code points at or above U+00A0 that print as an escape: spaces other than ' ', format
// characters, line and paragraph separators, surrogates, private use, noncharacters and the
// planes that hold no characters. Without full Unicode tables, unassigned points inside the
// populated planes print as they are.
constexpr std::pair<char32_t, char32_t> kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                                    [](char32_t v, const auto& range) { return v < range.first; });
  return it == std::begin(kNotPrintable) || r > std::prev(it)->second;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, bool ascii_only) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r) && (!ascii_only || r < 0x80)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// %+q asks for ASCII-only output, which escapes every non-ASCII rune as well.
void appendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, r.value, ascii_only);
    }
    i += r.width;
  }
  out += '"';
}

// Whether %#q may print the text raw between backquotes.
bool canBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    i += r.width;
    if (!r.valid || r.value == 0xFEFF) return false;
    if ((r.value < ' ' && r.value != '\t') || r.value == '`' || r.value == 0x7F) return false;
  }
  return true;
}

// The significant digits of a finite non-negative double without trailing zeros (none for
// zero), and where the decimal point goes: the value is 0.digits times 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

// significant < 0 asks for the fewest digits that read back as the same double.
Decimal toDecimal(double value, int significant) {
  const int wanted = std::min(significant, kMaxSignificant);
  std::string buf(static_cast<std::size_t>(std::max(wanted, 0)) + 32, '\0');
  char* const first = buf.data();
  char* const last = first + buf.size();
  const std::to_chars_result res =
      significant < 0 ? std::to_chars(first, last, value, std::chars_format::scientific)
                      : std::to_chars(first, last, value, std::chars_format::scientific,
                                      std::max(wanted - 1, 0));
  Decimal d;
  if (res.ec != std::errc()) return d;
  const std::string_view text(first, static_cast<std::size_t>(res.ptr - first));
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = text.substr(e + 1);
  const char* exp_first = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  std::from_chars(exp_first, exp_text.data() + exp_text.size(), exponent);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  d.point = d.digits.empty() ? 0 : exponent + 1;
  return d;
}

// d.ddde±XX with `decimals` digits after the point and at least two exponent digits.
void appendExponentForm(std::string& out, const Decimal& d, int decimals) {
  const int nd = static_cast<int>(d.digits.size());
  out += nd == 0 ? '0' : d.digits[0];
  if (decimals > 0) {
    out += '.';
    for (int i = 1; i <= decimals; ++i) out += i < nd ? d.digits[i] : '0';
  }
  int exp = nd == 0 ? 0 : d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  char buf[8];
  const std::to_chars_result res = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, res.ptr);
}

void appendFixedForm(std::string& out, const Decimal& d, int decimals) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    const int whole = std::min(nd, d.point);
    out.append(d.digits, 0, static_cast<std::size_t>(whole));
    out.append(static_cast<std::size_t>(d.point - whole), '0');
  } else {
    out += '0';
  }
  if (decimals > 0) {
    out += '.';
    for (int i = 0; i < decimals; ++i) {
      const int j = d.point + i;
      out += j >= 0 && j < nd ? d.digits[j] : '0';
    }
  }
}

// Returns true after writing NaN or a signed infinity the way Go spells them.
bool appendNonFinite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

// strconv.FormatFloat(value, 'g', precision, 64); precision < 0 is the shortest form, whose
// switch to an exponent is decided as if the precision were 6.
std::string formatGeneral(double value, int precision) {
  std::string out;
  if (appendNonFinite(out, value)) return out;
  if (std::signbit(value)) out += '-';
  const bool shortest = precision < 0;
  if (precision == 0) precision = 1;
  const Decimal d = toDecimal(std::fabs(value), shortest ? -1 : precision);
  const int nd = static_cast<int>(d.digits.size());
  if (shortest) precision = nd;
  int eprec = precision;
  if (eprec > nd && nd >= d.point) eprec = nd;
  if (shortest) eprec = 6;
  const int exp = d.point - 1;
  if (exp < -4 || exp >= eprec) {
    appendExponentForm(out, d, std::min(precision, nd) - 1);
  } else {
    if (precision > d.point) precision = nd;
    appendFixedForm(out, d, std::max(precision - d.point, 0));
  }
  return out;
}

// strconv.FormatFloat(value, 'f', decimals, 64); decimals < 0 is the shortest exact form.
std::string formatFixedText(double value, int decimals) {
  std::string out;
  if (appendNonFinite(out, value)) return out;
  if (decimals < 0) {
    if (std::signbit(value)) out += '-';
    const Decimal d = toDecimal(std::fabs(value), -1);
    appendFixedForm(out, d, std::max(static_cast<int>(d.digits.size()) - d.point, 0));
    return out;
  }
  decimals = std::min(decimals, kMaxDecimals);
  // The integer part of a double has at most 309 digits.
  out.resize(static_cast<std::size_t>(decimals) + 320);
  const std::to_chars_result res =
      std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(res.ec == std::errc() ? static_cast<std::size_t>(res.ptr - out.data()) : 0);
  return out;
}

// The flags, width and precision of one verb, with Go's meanings.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

void writePadding(std::string& out, const Flags& f, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), f.zero && !f.minus ? '0' : ' ');
}

// Width counts runes, not bytes, so that accented text lines up.
void pad(std::string& out, const Flags& f, std::string_view s) {
  const int fill = f.wid_present ? f.wid - static_cast<int>(runeCount(s)) : 0;
  if (fill <= 0) {
    out += s;
  } else if (f.minus) {
    out += s;
    writePadding(out, f, fill);
  } else {
    writePadding(out, f, fill);
    out += s;
  }
}

// Precision on text is a rune count to keep.
std::string_view truncateText(std::string_view s, const Flags& f) {
  if (!f.prec_present) return s;
  std::size_t i = 0;
  for (int n = f.prec; i < s.size() && n > 0; --n) i += decodeRune(s, i).width;
  return s.substr(0, i);
}

void printText(std::string& out, const Flags& f, std::string_view s, char32_t verb) {
  s = truncateText(s, f);
  if (verb != 'q') {
    pad(out, f, s);
    return;
  }
  std::string quoted;
  if (f.sharp && canBackquote(s)) {
    quoted.reserve(s.size() + 2);
    quoted += '`';
    quoted += s;
    quoted += '`';
  } else {
    appendQuoted(quoted, s, f.plus);
  }
  pad(out, f, quoted);
}

void printInteger(std::string& out, Flags f, std::uint64_t magnitude, bool negative) {
  // Leading zeros come from an explicit precision or, failing that, from the 0 flag; either
  // way they are part of the number and the width is then filled with spaces.
  int min_digits = 0;
  if (f.prec_present) {
    min_digits = f.prec;
    if (min_digits == 0 && magnitude == 0) {
      f.zero = false;
      writePadding(out, f, f.wid);
      return;
    }
  } else if (f.zero && !f.minus && f.wid_present) {
    min_digits = f.wid;
    if (negative || f.plus || f.space) --min_digits;
  }
  char digits[24];
  const std::to_chars_result res = std::to_chars(digits, digits + sizeof digits, magnitude);
  const int nd = static_cast<int>(res.ptr - digits);
  std::string body;
  if (negative) {
    body += '-';
  } else if (f.plus) {
    body += '+';
  } else if (f.space) {
    body += ' ';
  }
  if (min_digits > nd) body.append(static_cast<std::size_t>(min_digits - nd), '0');
  body.append(digits, res.ptr);
  f.zero = false;
  pad(out, f, body);
}

void printSigned(std::string& out, const Flags& f, std::int64_t v) {
  const bool negative = v < 0;
  // Negating in unsigned arithmetic keeps the most negative value exact.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  printInteger(out, f, magnitude, negative);
}

// format is 'g' (the %v form) or 'f'; an explicit precision in the verb wins over `precision`.
void printFloat(std::string& out, Flags f, double value, char format, int precision) {
  if (f.prec_present) precision = f.prec;
  const std::string num =
      format == 'g' ? formatGeneral(value, precision) : formatFixedText(value, precision);
  char sign = '+';
  std::string_view body = num;
  if (body.front() == '-' || body.front() == '+') {
    sign = body.front();
    body.remove_prefix(1);
  }
  if (f.space && sign == '+' && !f.plus) sign = ' ';
  std::string signed_num(1, sign);
  signed_num += body;
  if (body.front() == 'I' || body.front() == 'N') {
    // Zeros in front of Inf or NaN would not read as a number.
    f.zero = false;
    pad(out, f, body.front() == 'N' && !f.space && !f.plus ? body : signed_num);
    return;
  }
  if (!f.plus && sign == '+') {
    pad(out, f, body);
    return;
  }
  if (f.zero && !f.minus && f.wid_present && f.wid > static_cast<int>(signed_num.size())) {
    // The sign goes before the zeros.
    out += sign;
    writePadding(out, f, f.wid - static_cast<int>(signed_num.size()));
    out += body;
    return;
  }
  pad(out, f, signed_num);
}

std::string_view typeName(const Arg::Value& v) {
  struct Visitor {
    std::string_view operator()(Nil) const { return "<nil>"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(std::int64_t) const { return "int"; }
    std::string_view operator()(std::uint64_t) const { return "uint"; }
    std::string_view operator()(double) const { return "float64"; }
    std::string_view operator()(std::string_view) const { return "string"; }
    std::string_view operator()(std::chrono::nanoseconds) const { return "time.Duration"; }
  };
  return std::visit(Visitor{}, v);
}

void printArg(std::string& out, const Flags& f, const Arg::Value& v, char32_t verb,
              std::string_view verb_text, bool erroring);

// Go's report of a verb that does not fit its argument, e.g. %!d(string=abc). While reporting,
// a duration shows its nanoseconds, as Go skips String methods then.
void printBadVerb(std::string& out, const Flags& f, const Arg::Value& v,
                  std::string_view verb_text) {
  out += "%!";
  out += verb_text;
  out += '(';
  if (std::holds_alternative<Nil>(v)) {
    out += "<nil>";
  } else {
    out += typeName(v);
    out += '=';
    printArg(out, f, v, 'v', "v", true);
  }
  out += ')';
}

void printArg(std::string& out, const Flags& f, const Arg::Value& v, char32_t verb,
              std::string_view verb_text, bool erroring) {
  const bool fixed = verb == 'f' || verb == 'F';
  if (std::holds_alternative<Nil>(v)) {
    if (verb != 'v') return printBadVerb(out, f, v, verb_text);
    pad(out, f, "<nil>");
  } else if (const bool* b = std::get_if<bool>(&v)) {
    if (verb != 'v' && verb != 't') return printBadVerb(out, f, v, verb_text);
    pad(out, f, *b ? "true" : "false");
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
    if (fixed) return printFloat(out, f, static_cast<double>(*i), 'f', 6);
    if (verb != 'v' && verb != 'd') return printBadVerb(out, f, v, verb_text);
    printSigned(out, f, *i);
  } else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v)) {
    if (fixed) return printFloat(out, f, static_cast<double>(*u), 'f', 6);
    if (verb != 'v' && verb != 'd') return printBadVerb(out, f, v, verb_text);
    printInteger(out, f, *u, false);
  } else if (const double* d = std::get_if<double>(&v)) {
    if (fixed) return printFloat(out, f, *d, 'f', 6);
    if (verb != 'v') return printBadVerb(out, f, v, verb_text);
    printFloat(out, f, *d, 'g', -1);
  } else if (const std::string_view* s = std::get_if<std::string_view>(&v)) {
    if (verb != 'v' && verb != 's' && verb != 'q') return printBadVerb(out, f, v, verb_text);
    printText(out, f, *s, verb);
  } else if (const auto* ns = std::get_if<std::chrono::nanoseconds>(&v)) {
    // A Go Duration is an int64 with a String method that the text verbs use.
    if (!erroring && (verb == 'v' || verb == 's' || verb == 'q')) {
      printText(out, f, FormatDuration(*ns), verb);
    } else if (verb == 'v' || verb == 'd') {
      printSigned(out, f, ns->count());
    } else {
      printBadVerb(out, f, v, verb_text);
    }
  }
}

// A * width or precision takes the next argument, which must be a whole number.
bool intFromArg(std::initializer_list<Arg> args, std::size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= args.size()) return false;
  const Arg::Value& v = args.begin()[arg_num++].value();
  std::int64_t n = 0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
    n = *i;
  } else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v)) {
    if (*u > static_cast<std::uint64_t>(kMaxNumber)) return false;
    n = static_cast<std::int64_t>(*u);
  } else if (const auto* ns = std::get_if<std::chrono::nanoseconds>(&v)) {
    n = ns->count();
  } else {
    return false;
  }
  if (n > kMaxNumber || n < -kMaxNumber) return false;
  num = static_cast<int>(n);
  return true;
}

// Digits at format[i...]; on absurd lengths Go gives up on the rest of the format.
bool parseNumber(std::string_view format, std::size_t& i, int& num) {
  num = 0;
  bool found = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (num > kMaxNumber) {
      num = 0;
      i = format.size();
      return false;
    }
    num = num * 10 + (format[i] - '0');
    found = true;
  }
  return found;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t arg_num = 0;
  const std::size_t end = format.size();
  for (std::size_t i = 0; i < end;) {
    const std::size_t literal = format.find('%', i);
    out += format.substr(i, literal == std::string_view::npos ? end - i : literal - i);
    if (literal == std::string_view::npos) break;
    i = literal + 1;

    Flags f;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;  // zeros only ever go on the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }

    if (i < end && format[i] == '*') {
      ++i;
      f.wid_present = intFromArg(args, arg_num, f.wid);
      if (!f.wid_present) out += "%!(BADWIDTH)";
      if (f.wid < 0) {
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
    } else {
      f.wid_present = parseNumber(format, i, f.wid);
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        f.prec_present = intFromArg(args, arg_num, f.prec);
        if (f.prec < 0) {
          f.prec = 0;
          f.prec_present = false;
        }
        if (!f.prec_present) out += "%!(BADPREC)";
      } else {
        f.prec_present = parseNumber(format, i, f.prec);
        if (!f.prec_present) {
          // "%.f" means precision zero.
          f.prec = 0;
          f.prec_present = true;
        }
      }
    }

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const Rune r = decodeRune(format, i);
    std::string verb_text;
    appendUtf8(verb_text, r.value);
    i += r.width;
    char32_t verb = r.value;

    if (verb == '%') {
      out += '%';  // takes no argument and ignores width and precision
      continue;
    }
    if (arg_num >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    if (verb == 'w') verb = 'v';  // messages wrap causes as plain text
    if (verb == 'v') {
      // %+v and %#v ask Go for field names and Go syntax; plain values show neither.
      f.plus = false;
      f.sharp = false;
    }
    printArg(out, f, args.begin()[arg_num++].value(), verb, verb_text, false);
  }

  if (arg_num < args.size()) {
    out += "%!(EXTRA ";
    const Flags plain;
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out += ", ";
      const Arg::Value& v = args.begin()[k].value();
      if (std::holds_alternative<Nil>(v)) {
        out += "<nil>";
        continue;
      }
      out += typeName(v);
      out += '=';
      printArg(out, plain, v, 'v', "v", false);
    }
    out += ')';
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text, false);
  return out;
}

std::string FormatNumber(double value) { return formatGeneral(value, -1); }

std::string FormatFixed(double value, int decimals) { return formatFixedText(value, decimals); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Filled from the back, as the units come out smallest first.
  std::array<char, 40> buf{};
  std::size_t w = buf.size();
  const auto put = [&](char c) { buf[--w] = c; };
  const auto putInt = [&](std::uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  };
  // Writes v's last `digits` digits as a fraction without trailing zeros (nothing when they
  // are all zero) and returns what is left of v.
  const auto putFraction = [&](std::uint64_t v, int digits) {
    bool print = false;
    for (int k = 0; k < digits; ++k) {
      const std::uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };

  const std::int64_t count = d.count();
  const bool negative = count < 0;
  std::uint64_t u =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kMicrosecond = 1'000;
  constexpr std::uint64_t kMillisecond = 1'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;

  put('s');
  if (u == 0) {
    put('0');
  } else if (u < kSecond) {
    int digits = 0;
    if (u < kMicrosecond) {
      put('n');
    } else if (u < kMillisecond) {
      digits = 3;
      put('\xB5');  // U+00B5, the micro sign, is C2 B5 in UTF-8
      put('\xC2');
    } else {
      digits = 6;
      put('m');
    }
    putInt(putFraction(u, digits));
  } else {
    u = putFraction(u, 9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      putInt(u % 60);
      u /= 60;
      // Hours are the largest unit because days vary in length.
      if (u > 0) {
        put('h');
        putInt(u);
      }
    }
  }
  if (negative) put('-');
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace korvo::base
