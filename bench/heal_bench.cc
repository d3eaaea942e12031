// Benchmarks of healing: a long recipe with a typical mix of mistakes, and the whole corpus of
// model-written recipes. Each is set beside reading the same recipe, the work every run does
// anyway, so the cost of healing shows as a ratio.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/format.h"
#include "base/json.h"
#include "schema/workflow.h"

namespace {

using korvo::base::Sprintf;

// 200 steps in groups of four: a web fetch, an AI question about it, a save to a made-up
// Desktop path with a condition, and a message naming a step that does not exist.
std::string longRecipe() {
  std::string text = R"({"workflow_id": "bench heal", "tasks": [)";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) text += ",";
    text += Sprintf(
        R"({"id": "fetch %d", "action_type": "fetch", "target": "example.com/page/%d"},)"
        R"({"id": "ask_%d", "action_type": "LLM", "target": "AI", "payload": {"question": "Summarize the article"}},)"
        R"({"id": "save_%d", "action_type": "save_file", "target": "C:\\Users\\YourName\\Desktop\\page_%d.txt", "run_if": "{{ask_%d}} != ''"},)"
        R"({"id": "say_%d", "action_type": "print", "target": "", "payload": {"text": "{{ask_%d_result}} {{nobody_%d}}"}})",
        i, i, i, i, i, i, i, i, i);
  }
  return text + "]}";
}

std::vector<std::string> corpus() {
  std::vector<std::string> recipes;
  const std::filesystem::path dir =
      std::filesystem::path(KORVO_SOURCE_DIR) / "tests/schema/heal_corpus";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto v = korvo::base::ParseJSON(text);
    if (v) recipes.push_back((*v)["recipe"].dump());
  }
  return recipes;
}

void BM_Read200Steps(benchmark::State& state) {
  const std::string text = longRecipe();
  for (auto _ : state) benchmark::DoNotOptimize(korvo::schema::ParseWorkflow(text));
}
BENCHMARK(BM_Read200Steps)->Unit(benchmark::kMicrosecond);

void BM_Heal200Steps(benchmark::State& state) {
  const auto wf = korvo::schema::ParseWorkflow(longRecipe());
  std::size_t notes = 0;
  for (auto _ : state) {
    korvo::schema::Workflow copy = *wf;
    notes = copy.Heal().size();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["notes"] = static_cast<double>(notes);
}
BENCHMARK(BM_Heal200Steps)->Unit(benchmark::kMicrosecond);

void BM_ReadCorpus(benchmark::State& state) {
  const std::vector<std::string> recipes = corpus();
  for (auto _ : state) {
    for (const std::string& r : recipes) benchmark::DoNotOptimize(korvo::schema::ParseWorkflow(r));
  }
  state.counters["recipes"] = static_cast<double>(recipes.size());
}
BENCHMARK(BM_ReadCorpus)->Unit(benchmark::kMicrosecond);

void BM_HealCorpus(benchmark::State& state) {
  std::vector<korvo::schema::Workflow> read;
  for (const std::string& r : corpus()) read.push_back(*korvo::schema::ParseWorkflow(r));
  for (auto _ : state) {
    for (const korvo::schema::Workflow& wf : read) {
      korvo::schema::Workflow copy = wf;
      benchmark::DoNotOptimize(copy.Heal());
    }
  }
  state.counters["recipes"] = static_cast<double>(read.size());
}
BENCHMARK(BM_HealCorpus)->Unit(benchmark::kMicrosecond);

}  // namespace
