// Benchmarks of the runner's own cost per step and of placeholder filling.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "app/builders.h"
#include "base/format.h"
#include "base/log.h"
#include "runtime/context.h"
#include "runtime/runner.h"

namespace {

using korvo::base::Sprintf;

// 1000 notify steps, each with a {{date}} placeholder to fill, so every step does some placeholder
// work.
void BM_RunJSON1000NotifySteps(benchmark::State& state) {
  std::string recipe = R"({"workflow_id": "bench", "tasks": [)";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) recipe += ",";
    recipe += Sprintf(
        R"({"id": "s%d", "action_type": "notify", "target": "stdout", "payload": {"message": "step %d on {{date}}"}})",
        i, i);
  }
  recipe += "]}";
  // Log output goes to /dev/null during the runs, and it is restored and the file closed after the
  // loop.
  std::FILE* devnull = std::fopen("/dev/null", "w");
  korvo::base::SetLogOutput(devnull);
  auto runner = korvo::app::buildRunner();
  for (auto _ : state) {
    auto r = runner->RunJSON(korvo::Context(), recipe);
    // Skips if the run returns an error or reports that it failed.
    if (!r || !r->success) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(r);
  }
  korvo::base::SetLogOutput(nullptr);
  std::fclose(devnull);
  // Items are counted as steps, so the rate reads as steps per second.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RunJSON1000NotifySteps)->Unit(benchmark::kMillisecond);

void BM_Resolve20Placeholders(benchmark::State& state) {
  korvo::runtime::pipelineContext pc(nullptr);
  pc.set("fetch", R"({"bitcoin": {"usd": 79950.5}, "note": "fine"})");
  pc.set("name", "Ada");
  pc.setPrevOutput("previous answer");
  std::string text;
  // Five kinds of placeholder: a dotted path into stored JSON, a plain name, prev_output, date and
  // a name that was never set. Taken as i % 5, each kind appears four times.
  const char* names[] = {"fetch.bitcoin.usd", "name", "prev_output", "date", "missing or \"n/a\""};
  for (int i = 0; i < 20; ++i) text += Sprintf("part %d: {{%s}}; ", i, names[i % 5]);
  for (auto _ : state) benchmark::DoNotOptimize(pc.Resolve(text));
}
BENCHMARK(BM_Resolve20Placeholders)->Unit(benchmark::kMicrosecond);

}  // namespace
