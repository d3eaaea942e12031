/*
 * Table tests for two page helpers. StripHTML turns markup into readable text. DetectChallenge
 * takes the HTTP status and body and tells a verification, CAPTCHA or login page from real
 * content. Each case pairs an input with the exact string expected, and an empty string means no
 * text or no challenge.
 */
#include "formats/web_page.h"

#include <gtest/gtest.h>

namespace korvo::formats {
namespace {

// Script and style bodies are dropped whatever the tag's case and whatever markup they contain.
// Block tags become line breaks and inline tags vanish. The entities shown are decoded, while an
// unknown one such as &copy; is kept as written. Surrounding white space and empty lines are
// trimmed, and bytes that are not UTF-8 pass through unchanged.
TEST(WebPage, StripHTMLGivesReadableText) {
  struct Case {
    const char* html;
    const char* want;
  } const cases[] = {
      {"<p>One</p><p>Two</p>", "One\nTwo"},
      {"<SCRIPT type='x'>alert('<p>')</SCRIPT><Style>p{}</Style>", ""},
      {"<script>\nvar a = '</div>';\n</script>Text", "Text"},
      {"a<br/>b<hr>c<h2 class=x>d</h2><li>e<tr>f", "a\nb\nc\nd\ne\nf"},
      // The block tags match by name prefix: pre, link and track break lines too.
      {"x<pre>y</pre><link rel=a>z<track>w", "x\ny\nz\nw"},
      {"<b>bold</b> <i>it</i>", "bold it"},
      {"&amp;lt; &nbsp;&quot;q&quot; &#39;s&#39; &gt; &copy;", "<  \"q\" 's' > &copy;"},
      {"   <div>  padded  </div>\n\n\t<span> </span>", "padded"},
      {"caf\xe9 <p>\xff\xfe</p>", "caf\xe9\n\xff\xfe"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(StripHTML(c.html), c.want);
  }
}

// A challenge counts only when the body looks like markup, so JSON and plain text with the same
// phrases give nothing. The same phrase with status 200 gives nothing, and the message names the
// status. A login wall needs both a password field and sign-in or forgot-password wording; either
// alone is not enough.
TEST(WebPage, DetectChallengeTellsPagesFromContent) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  } const cases[] = {
      {403, "<html><title>Just a moment...</title></html>",
       "Cloudflare challenge detected (HTTP 403)"},
      {503, "<div class=\"cf-browser-verification\"></div>",
       "Cloudflare challenge detected (HTTP 503)"},
      {200, "<html>Just a moment</html>", ""},
      {403, "  {\"html\": \"<html> just a moment\"}", ""},
      {403, "[\"<div>ray id\"]", ""},
      {403, "just a moment, ray id 1234 (no markup)", ""},
      {200, "<form><div class=\"g-recaptcha\" data-sitekey=\"k\"></div></form>",
       "CAPTCHA challenge detected"},
      {200, "<BODY><DIV CLASS='CF-TURNSTILE'></DIV></BODY>", "CAPTCHA challenge detected"},
      {200, "<form>Sign in <input type=\"password\"></form>", "Login wall detected"},
      {401, "<html><input type='password'> Forgot password?</html>", "Login wall detected"},
      {200, "<form><input type=\"password\"></form>", ""},
      {200, "<html><p>Sign in to comment</p></html>", ""},
      {200, "<html><body>Plain article</body></html>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DetectChallenge(c.status, c.body), c.want);
  }
}

}  // namespace
}  // namespace korvo::formats
