// The checks before a browser opens an address, the same on every platform.
#include "sysutil/browser.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "sysutil/paths.h"
#include "sysutil/platform.h"

namespace korvo::sysutil {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every '%' must start two hex digits: "a%2Fb" passes, while "a%2" and "%zz" fail. Skipping the
// two digits makes "%25%" fail on its last lone '%'.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// An empty string counts as all digits, so "host:" and "[::1]:" pass the port checks.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host[:port] or [v6]:port, as a URL's authority names it (after any user@).
bool validHost(std::string_view host) {
  // Bracketed form: only the text after ']' is checked, which must be empty or ':' with digits.
  // "[::1]:8080" passes, "[::1]x" fails, and nothing inside the brackets is checked.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && allDigits(after.substr(1));
  }
  // The last colon marks the port; with none, substr(0, npos) checks the whole host. "a:b:80"
  // fails because ':' is not an allowed host character.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !allDigits(host.substr(colon + 1))) return false;
  for (char c : host.substr(0, colon)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       static_cast<unsigned char>(c) >= 0x80;
    if (!plain && std::string_view("-_.~!$&'()*+,;=%<>\"").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return validEscapes(host);
}

// Reads the address the way a URL parser does and refuses what one would refuse: control
// characters, a missing scheme before a colon, broken %-escapes, a bad host or port. Anything
// else is an address, with or without a scheme; *scheme gets the scheme as written.
bool parseAddress(std::string_view address, std::string* scheme) {
  // Any control character, including tab or newline, rejects the whole address.
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  std::string_view rest = address;
  // The fragment is split off first; only its escapes are checked.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  scheme->clear();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing scheme
      *scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is dropped and never checked.
  rest = rest.substr(0, rest.find('?'));
  // "localhost:8080" gives scheme "localhost" and rest "8080" and is accepted here as opaque;
  // OpenBrowser then refuses it by scheme.
  if (!scheme->empty() && !rest.empty() && rest.front() != '/') return true;  // opaque: mailto:x
  if (scheme->empty()) {
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) return false;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // User info ends at the last '@' and only needs valid escapes.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validEscapes(authority.substr(0, at))) return false;
      authority = authority.substr(at + 1);
    }
    return validHost(authority) && validEscapes(path);
  }
  return validEscapes(rest);
}

}  // namespace

// The checks run in order: trim, parse, case-insensitive scheme check ("HTTPS" passes; the error
// shows the scheme as written), then the bypass. "example.com" parses but is refused with an empty
// scheme.
Status OpenBrowser(std::string_view address) {
  const std::string trimmed(base::TrimSpace(address));
  std::string scheme;
  if (!parseAddress(trimmed, &scheme)) {
    return Fail(base::Sprintf("sysutil: invalid URL %q", trimmed));
  }
  const std::string lower = base::ToLowerASCII(scheme);
  if (lower != "http" && lower != "https") {
    return Fail(base::Sprintf("sysutil: refusing to open scheme %q — only http and https", scheme));
  }
  // Only the exact text "true" bypasses; an invalid address is refused even then.
  if (Getenv("KORVO_NO_OPEN_BROWSER") == "true") {
    const std::string note =
        base::Sprintf("\n[Korvo Browser Bypassed] Auto-opening disabled. URL: %s\n\n", trimmed);
    std::fputs(note.c_str(), stderr);
    std::fflush(stderr);
    return {};
  }
  return openCheckedAddress(trimmed);
}

}  // namespace korvo::sysutil
