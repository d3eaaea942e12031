// HTML to readable text, shared by the web, browser and transform steps.
#pragma once

#include <string>
#include <string_view>

namespace korvo::handlers {

// Script and style elements removed with their content; opening tags of block elements (p, div,
// br, hr, h1-h6, li, tr, and names beginning so) become line ends; every other tag removed; the
// entities &nbsp; &amp; &lt; &gt; &quot; &#39; decoded in that order; lines trimmed, empty ones
// dropped. Linear in the length of the page.
std::string StripHTML(std::string_view html);

}  // namespace korvo::handlers
