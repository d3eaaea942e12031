// Reading web pages: their text without markup, and pages that stand between a recipe and the
// content it wanted (a Cloudflare check, a CAPTCHA, a sign-in form). Shared by the web, browser
// and transform steps.
#pragma once

#include <string>
#include <string_view>

namespace korvo::formats {

// Readable text: scripts and styles removed, block tags as line breaks, other tags removed, six
// entities decoded (&nbsp; &amp; &lt; &gt; &quot; &#39;, in that order), lines trimmed and empty
// lines dropped. Linear in the size of the page.
std::string StripHTML(std::string_view html);

// A short description of a challenge page ("Cloudflare challenge detected (HTTP 403)", "CAPTCHA
// challenge detected", "Login wall detected"), or "" for content. A body that begins with { or [
// is data and never a challenge.
std::string DetectChallenge(int status, std::string_view body);

}  // namespace korvo::formats
