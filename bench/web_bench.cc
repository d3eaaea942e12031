// Benchmarks of page cleaning: StripHTML of a 1 MiB page, against the obvious alternative of
// one tag-deleting regular expression over the same page (what `sed 's/<[^>]*>//g'` does).
#include <re2/re2.h>
#include <string>

#include <benchmark/benchmark.h>

#include "formats/web_page.h"

namespace {

// About 1 MiB of a typical article page: markup, scripts, styles and entities.
std::string page() {
  std::string html =
      "<html><head><style>body{font:14px sans-serif}</style>"
      "<script>window.dataLayer=[];function g(){dataLayer.push(arguments)}</script>"
      "</head><body>";
  int i = 0;
  while (html.size() < (1u << 20)) {
    html += "<div class=\"card\"><h2>Item " + std::to_string(i) +
            "</h2><p>Price &amp; stock: <b>19.99</b>&nbsp;EUR &lt;in stock&gt;</p>"
            "<ul><li><a href=\"/p/" +
            std::to_string(i) +
            "\">Details</a></li><li>Ships in 2 "
            "days</li></ul><script>track(" +
            std::to_string(i) + ")</script></div>\n";
    ++i;
  }
  return html + "</body></html>";
}

void BM_StripHTML_1MiB(benchmark::State& state) {
  const std::string html = page();
  for (auto _ : state) benchmark::DoNotOptimize(korvo::formats::StripHTML(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_StripHTML_1MiB)->Unit(benchmark::kMillisecond);

void BM_OneTagRegex_1MiB(benchmark::State& state) {
  const std::string html = page();
  static const RE2 tag("<[^>]+>");
  for (auto _ : state) {
    std::string s = html;
    RE2::GlobalReplace(&s, tag, "");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_OneTagRegex_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
