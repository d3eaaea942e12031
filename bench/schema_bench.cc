// Benchmarks of recipe reading and of the repair of cut-off JSON.
#include <string>

#include <benchmark/benchmark.h>

#include "base/format.h"
#include "schema/repair_json.h"
#include "schema/workflow.h"

namespace {

using korvo::base::Sprintf;

// Step i refers to {{step_(i-1)}}, while step 0 refers to itself. on_success names the next step,
// and the last step wraps back to step_0.
std::string recipeOfSteps(int steps) {
  std::string text = R"({"workflow_id": "bench", "description": "many steps", "tasks": [)";
  for (int i = 0; i < steps; ++i) {
    if (i > 0) text += ",";
    text += Sprintf(
        R"({"id": "step_%d", "action_type": "file_op", "target": "C:/out/file_%d.txt", "payload": {"operation": "append", "content": "line {{step_%d}} of the report, with a little text to make it realistic", "n": %d}, "output": {"store_as": "r%d"}, "next": {"on_success": "step_%d", "on_failure": "step_0"}, "retries": 1})",
        i, i, i > 0 ? i - 1 : 0, i, i, i + 1 < steps ? i + 1 : 0);
  }
  return text + "]}";
}

void BM_ParseWorkflow200Steps(benchmark::State& state) {
  const std::string text = recipeOfSteps(200);
  for (auto _ : state) {
    auto wf = korvo::schema::ParseWorkflow(text);
    benchmark::DoNotOptimize(wf);
  }
  // Bytes processed is the recipe's size, so the figure reads as parsing throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWorkflow200Steps)->Unit(benchmark::kMicrosecond);

void BM_RepairRecipeCutInString(benchmark::State& state) {
  // At about 300 bytes a step, 400 steps run well past 64 KiB, so resize only cuts the text short.
  std::string text = recipeOfSteps(400);
  text.resize(64 * 1024);
  // Cut inside a string value, as an answer that ran out of tokens would be.
  while (text.back() == '"' || text.back() == '\\') text.pop_back();
  for (auto _ : state) benchmark::DoNotOptimize(korvo::schema::RepairTruncatedJSON(text));
}
BENCHMARK(BM_RepairRecipeCutInString)->Unit(benchmark::kMillisecond);

void BM_RepairProseThatNeverRepairs(benchmark::State& state) {
  // An opening brace followed by prose whose braces and brackets never form JSON.
  std::string text = "{ Here is what I would do, step by step: ";
  while (text.size() < 64 * 1024) {
    text += "first read the file {at the top}, then [maybe] check the totals, and so on; ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(korvo::schema::RepairTruncatedJSON(text));
}
BENCHMARK(BM_RepairProseThatNeverRepairs)->Unit(benchmark::kMillisecond);

void BM_RepairStructuralNoise(benchmark::State& state) {
  // The worst shape for the search: a structural byte at almost every position.
  std::string text = "{\"a\" ";
  while (text.size() < 64 * 1024) text += ",[}";
  // The same cut-off recipe text is repaired on every iteration.
  for (auto _ : state) benchmark::DoNotOptimize(korvo::schema::RepairTruncatedJSON(text));
}
BENCHMARK(BM_RepairStructuralNoise)->Unit(benchmark::kMillisecond);

}  // namespace
