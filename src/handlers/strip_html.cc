// HTML to text with RE2, whose matching time grows linearly with the page.
#include "handlers/strip_html.h"

#include <re2/re2.h>
#include <string>

#include "base/text.h"

namespace korvo::handlers {
namespace {

const RE2& scripts() {
  static const RE2 re("(?is)<script[^>]*?>.*?</script>");
  return re;
}
const RE2& styles() {
  static const RE2 re("(?is)<style[^>]*?>.*?</style>");
  return re;
}
const RE2& blocks() {
  static const RE2 re("(?i)<(p|div|br|hr|h[1-6]|li|tr)[^>]*?>");
  return re;
}
const RE2& tags() {
  static const RE2 re("<[^>]+>");
  return re;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at; (at = text.find(from, done)) != std::string::npos; done = at + from.size()) {
    out.append(text, done, at - done);
    out.append(to);
  }
  if (done == 0) return;
  out.append(text, done);
  text = std::move(out);
}

}  // namespace

std::string StripHTML(std::string_view html) {
  std::string text(html);
  RE2::GlobalReplace(&text, scripts(), "");
  RE2::GlobalReplace(&text, styles(), "");
  RE2::GlobalReplace(&text, blocks(), "\n");
  RE2::GlobalReplace(&text, tags(), "");
  // &amp; first, so "&amp;lt;" ends as "<".
  replaceAll(text, "&nbsp;", " ");
  replaceAll(text, "&amp;", "&");
  replaceAll(text, "&lt;", "<");
  replaceAll(text, "&gt;", ">");
  replaceAll(text, "&quot;", "\"");
  replaceAll(text, "&#39;", "'");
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
