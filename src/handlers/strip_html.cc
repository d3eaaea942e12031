// HTML to text with RE2, whose matching time grows linearly with the page.
#include "handlers/strip_html.h"

#include <re2/re2.h>
#include <string>

#include "base/text.h"

namespace korvo::handlers {
namespace {

// Non-greedy, so each script element ends at its first closing tag; (?is) lets it span lines and
// ignore case. Each pattern is built once, on first use.
const RE2& scripts() {
  static const RE2 re("(?is)<script[^>]*?>.*?</script>");
  return re;
}
const RE2& styles() {
  static const RE2 re("(?is)<style[^>]*?>.*?</style>");
  return re;
}
// Only opening tags match, and the open [^>]*? also lets longer names that begin with these
// letters match, such as pre or param.
const RE2& blocks() {
  static const RE2 re("(?i)<(p|div|br|hr|h[1-6]|li|tr)[^>]*?>");
  return re;
}
const RE2& tags() {
  static const RE2 re("<[^>]+>");
  return re;
}

}  // namespace

std::string StripHTML(std::string_view html) {
  std::string text(html);
  RE2::GlobalReplace(&text, scripts(), "");
  RE2::GlobalReplace(&text, styles(), "");
  RE2::GlobalReplace(&text, blocks(), "\n");
  RE2::GlobalReplace(&text, tags(), "");
  // &amp; first, so "&amp;lt;" ends as "<".
  text = base::ReplaceAll(text, "&nbsp;", " ");
  text = base::ReplaceAll(text, "&amp;", "&");
  text = base::ReplaceAll(text, "&lt;", "<");
  text = base::ReplaceAll(text, "&gt;", ">");
  text = base::ReplaceAll(text, "&quot;", "\"");
  text = base::ReplaceAll(text, "&#39;", "'");
  // Blank lines left by removed tags and block breaks collapse: each line is trimmed, empty ones
  // skipped, and the rest joined by single line ends.
  std::string out;
  out.reserve(text.size());
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(t);
  }
  return out;
}

}  // namespace korvo::handlers
