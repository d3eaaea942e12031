// Web addresses taken apart.
#include "netguard/url.h"

#include <charconv>

namespace korvo::netguard {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits and the marks that may stand in a host name or an IPv4 literal; bytes above
// 0x7f are let through here so that a name outside plain ASCII can be named in its own sentence.
bool hostChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// A colon can only reach host through the bracketed branch of ParseURL, since hostChar refuses
// ':'. So a colon marks an IPv6 literal and its brackets are put back: host "::1" with port "9010"
// gives "[::1]:9010".
std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URL::Site() const { return scheme + "://" + HostPort(); }

std::expected<URL, std::string> ParseURL(std::string_view text) {
  // Runs over the whole text before any part is split off, so a blank in the path refuses the
  // address too. For "a%2" (size 3), i=1 gives i+2=3, which is not below the size, so it is
  // refused; "a%20" passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return std::unexpected("blank or control character in the address");
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
      return std::unexpected("a % that is not followed by two hexadecimal digits");
    }
  }
  URL u;
  std::string_view s = text;
  // A scheme: a letter, then letters, digits, + - . up to the first colon.
  if (std::size_t colon = s.find(':');
      colon != std::string_view::npos && colon > 0 && isAlpha(s[0])) {
    bool scheme = true;
    for (char c : s.substr(0, colon)) {
      scheme = scheme && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    }
    if (scheme) {
      // OR-ing 0x20 lower-cases an ASCII letter ('H' 0x48 becomes 'h' 0x68) and leaves digits and
      // + - . as they are.
      for (char c : s.substr(0, colon)) u.scheme += static_cast<char>(c | (isAlpha(c) ? 0x20 : 0));
      s.remove_prefix(colon + 1);
    }
  }
  // Without "//" there is no authority: host and port stay empty, and the text after any scheme
  // becomes rest.
  if (!s.starts_with("//")) {
    u.rest = std::string(s);
    return u;
  }
  s.remove_prefix(2);
  u.has_authority = true;
  const std::size_t end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(s.substr(end));
  // The last '@' ends the user part, so in "a@b@host" the host is "host"; the user part itself is
  // dropped and only the flag is kept.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("missing ] in the host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::unexpected("text after the ] of the host");
    if (!after.empty()) port = after.substr(1);
    for (char c : u.host) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') {
        return std::unexpected("not an IPv6 address in brackets");
      }
    }
  } else {
    // With no colon, rfind gives npos and substr takes the whole authority. "example.com:" yields
    // an empty port, which the check below then skips.
    const std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : u.host) {
      if (!hostChar(c)) return std::unexpected("a character that cannot stand in a host name");
    }
  }
  if (!port.empty()) {
    int n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars must use every character, so "80a" is refused; a minus sign parses but then fails
    // n < 1.
    if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) {
      return std::unexpected("the port is not a number from 1 to 65535");
    }
    u.port = std::string(port);
  }
  return u;
}

}  // namespace korvo::netguard
