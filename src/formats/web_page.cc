// Page text and challenge pages.
#include "formats/web_page.h"

#include <initializer_list>
#include <re2/re2.h>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace korvo::formats {
namespace {

// Callers pass lowercased text and lowercase needles, so matching ignores ASCII case.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  // Scanning resumes in the source after each match, so replaced text is never rescanned: one pass
  // turns "&amp;lt;" into "&lt;", and the later "&lt;" pass makes it "<".
  for (std::size_t p; (p = s.find(from, done)) != std::string::npos; done = p + from.size()) {
    out.append(s, done, p - done);
    out.append(to);
  }
  // No match: s is left as it was.
  if (done == 0) return;
  out.append(s, done, std::string::npos);
  s = std::move(out);
}

// Byte by byte: a page with bytes that are not UTF-8 is cleaned like any other (the patterns are
// plain ASCII, so nothing else changes).
RE2::Options bytes() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

}  // namespace

std::string StripHTML(std::string_view html) {
  // Scripts and styles go first, contents and all, since the tag pattern alone would leave their
  // code as text. Block tags must become line breaks before the general tag pattern deletes them.
  // Each pattern is compiled once, on first use.
  static const RE2 script("(?is)<script[^>]*?>.*?</script>", bytes());
  static const RE2 style("(?is)<style[^>]*?>.*?</style>", bytes());
  static const RE2 block("(?i)<(p|div|br|hr|h[1-6]|li|tr)[^>]*?>", bytes());
  static const RE2 tag("<[^>]+>", bytes());
  std::string s(html);
  RE2::GlobalReplace(&s, script, "");
  RE2::GlobalReplace(&s, style, "");
  RE2::GlobalReplace(&s, block, "\n");
  RE2::GlobalReplace(&s, tag, "");
  // "&amp;" before "&lt;": "&amp;lt;" becomes "<", as the page's author most likely meant.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&nbsp;", " "},
                          {"&amp;", "&"},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&quot;", "\""},
                          {"&#39;", "'"}}) {
    replaceAll(s, from, to);
  }
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  // The <= takes in the piece after the last line break: s = "a\n" gives the pieces "a" and "",
  // and start then passes the size.
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view line = base::TrimSpace(std::string_view(s).substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

std::string DetectChallenge(int status, std::string_view body) {
  const std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.starts_with("{") || trimmed.starts_with("[")) return "";
  const std::string lower = base::ToLower(body);
  // Without any HTML marker the body is content.
  if (!containsAny(lower, {"<html", "<form", "<body", "<script", "<div"})) return "";
  // Cloudflare markers count only with status 403 or 503 and are checked first, so such a page
  // that also holds a Turnstile widget reports Cloudflare. CAPTCHA markers count at any status.
  if ((status == 403 || status == 503) &&
      containsAny(lower, {"cf-browser-verification", "challenge-platform", "cf_chl_opt",
                          "cf-challenge", "just a moment", "checking your browser", "ray id",
                          "performance & security by cloudflare"})) {
    return base::Sprintf("Cloudflare challenge detected (HTTP %d)", status);
  }
  if (containsAny(lower, {"g-recaptcha", "recaptcha", "hcaptcha", "h-captcha", "cf-turnstile",
                          "turnstile", "captcha-container", "data-sitekey", "captcha-box"})) {
    return "CAPTCHA challenge detected";
  }
  // A login wall needs both a password input and a sign-in phrase; either alone is not enough.
  if (containsAny(lower, {"type=\"password\"", "type='password'"}) &&
      containsAny(lower, {"sign in", "log in", "login", "signin", "authentication required",
                          "please log in", "enter your password", "forgot password"})) {
    return "Login wall detected";
  }
  return "";
}

}  // namespace korvo::formats
