// The drop-folder watcher on 500 files dropped in bursts: every file run exactly once and moved
// to Done, timed per file; beside it the obvious alternative, a shell loop moving the same files
// (one mv each, no recipe run).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/builders.h"
#include "base/log.h"
#include "cron/watcher.h"
#include "runtime/runner.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 500;
constexpr int kBurst = 100;

std::size_t countIn(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

void dropBursts(const fs::path& drop, int round) {
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(drop / ("r" + std::to_string(round) + "-" + std::to_string(i) + ".txt")) << i;
    if ((i + 1) % kBurst == 0) std::this_thread::sleep_for(20ms);
  }
}

// real_runs: each file runs a one-step recipe through the runner (and is logged in the run log);
// otherwise the run function only counts, which times the watcher alone.
void watch500(benchmark::State& state, bool real_runs) {
  const fs::path root = korvo::bench::ScratchDir(real_runs ? "watch_real" : "watch_count");
  const fs::path recipes = root / "recipes", drop = root / "drop";
  fs::create_directories(recipes);
  fs::create_directories(drop);
  // The run log of the real runs goes to the scratch folder, not the person's settings.
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  std::ofstream(recipes / "drop.json")
      << R"({"workflow_id":"drop","tasks":[{"id":"a","action_type":"notify","trigger":"folder:)"
      << drop.string() << R"(","target":"stdout","payload":{"message":"got {{item_name}}"}}]})";
  std::FILE* devnull = std::fopen("/dev/null", "w");
  korvo::base::SetLogOutput(devnull);
  auto runner = korvo::app::buildRunner();
  std::mutex mu;
  std::map<std::string, int> runs;
  korvo::cron::RunFn real = korvo::cron::FolderRunFn(*runner);
  auto run = [&](const korvo::Context& ctx, std::string_view recipe,
                 const korvo::cron::ReadyValues& values) -> korvo::Status {
    {
      std::lock_guard lock(mu);
      ++runs[values.front().second];
    }
    return real_runs ? real(ctx, recipe, values) : korvo::Status{};
  };
  int round = 0;
  bool exact = true;
  for (auto _ : state) {
    ++round;
    korvo::cron::Watcher w(
        {.recipes_dir = recipes.string(), .run = run, .settle = std::chrono::seconds(0)});
    w.Start();
    dropBursts(drop, round);
    while (countIn(drop / "Done") < static_cast<std::size_t>(kFiles) * round) {
      std::this_thread::sleep_for(1ms);
    }
    w.Stop();
  }
  for (const auto& [item, n] : runs) {
    if (n != 1) std::fprintf(stderr, "%s ran %d times\n", item.c_str(), n);
    exact = exact && n == 1;
  }
  if (!exact || runs.size() != static_cast<std::size_t>(kFiles) * round) {
    state.SkipWithError("a file was run twice or not at all");
  }
  korvo::base::SetLogOutput(nullptr);
  std::fclose(devnull);
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["us_per_file"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFiles),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_Watcher500FilesCountOnly(benchmark::State& state) { watch500(state, false); }
void BM_Watcher500FilesRealRecipe(benchmark::State& state) { watch500(state, true); }
BENCHMARK(BM_Watcher500FilesCountOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Watcher500FilesRealRecipe)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same bursts, then a shell loop that moves each file into Done with one mv.
void BM_ShellLoopMv500Files(benchmark::State& state) {
  const fs::path drop = korvo::bench::ScratchDir("shell") / "drop";
  fs::create_directories(drop / "Done");
  int round = 0;
  for (auto _ : state) {
    ++round;
    dropBursts(drop, round);
    const std::string cmd = "sh -c 'for f in \"" + drop.string() + "\"/*.txt; do mv -n \"$f\" \"" +
                            drop.string() + "/Done/\"; done'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the shell loop failed");
  }
  if (countIn(drop / "Done") != static_cast<std::size_t>(kFiles) * round) {
    state.SkipWithError("the shell loop lost files");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ShellLoopMv500Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
