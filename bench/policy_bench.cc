// Benchmarks of the path check, the repair log summary and opening the credential store.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "pathguard/pathguard.h"
#include "runtime/repairlog.h"
#include "secrets/store.h"

namespace {

namespace fs = std::filesystem;

// A private settings folder and home for the benchmarks, removed at exit.
struct BenchHome {
  fs::path dir;
  BenchHome() {
    // The process id in the folder name keeps runs that overlap from sharing a folder.
    dir = fs::temp_directory_path() / ("korvo-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home" / "Desktop");
    fs::create_directories(dir / "home" / ".ssh");
    // These overrides hold for the whole process, so they must be set before any code reads HOME,
    // the config folder or the project folder.
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("KORVO_PROJECT_DIR", (dir / "home" / "ws").c_str(), 1);
  }
  ~BenchHome() { fs::remove_all(dir); }
};
// A function-local static: it is made on the first call and destroyed at exit, and its destructor
// removes the whole folder.
BenchHome& home() {
  static BenchHome h;
  return h;
}

// A file on the fake home's Desktop, which is expected to pass the check for kChange; a refusal
// skips the benchmark.
void BM_CheckPathAllowed(benchmark::State& state) {
  const std::string path = (home().dir / "home" / "Desktop" / "report.txt").string();
  for (auto _ : state) {
    auto r = korvo::pathguard::CheckPath(path, korvo::pathguard::PathUse::kChange);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckPathAllowed)->Unit(benchmark::kMicrosecond);

// A file under the fake home's .ssh folder must be refused; if it is allowed, the benchmark is
// skipped.
void BM_CheckPathProtected(benchmark::State& state) {
  const std::string path = (home().dir / "home" / ".ssh" / "authorized_keys").string();
  for (auto _ : state) {
    auto r = korvo::pathguard::CheckPath(path, korvo::pathguard::PathUse::kChange);
    if (r) state.SkipWithError("allowed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckPathProtected)->Unit(benchmark::kMicrosecond);

void BM_SummarizeRepairLog2MiB(benchmark::State& state) {
  // Called for its side effect, so the environment is set before repairLogPath builds the path.
  home();
  const std::string path = korvo::runtime::repairLogPath();
  // The log is removed first, so it is built from empty. The loop condition treats a missing file
  // as still too small.
  fs::remove(path);
  for (int i = 0; fs::exists(path) ? fs::file_size(path) < 2 * 1024 * 1024 : true; ++i) {
    korvo::runtime::LogRepairs(
        "wf" + std::to_string(i % 50),
        {"repaired small JSON syntax error before running", "step \"a\": moved url into target"},
        i % 3 == 0 ? "korvo/schema: task \"t" + std::to_string(i % 40) + "\" missing target" : "");
  }
  for (auto _ : state) benchmark::DoNotOptimize(korvo::runtime::SummarizeRepairLog());
  state.counters["log_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_SummarizeRepairLog2MiB)->Unit(benchmark::kMillisecond);

void BM_OpenFileStore(benchmark::State& state) {
  const std::string path = (home().dir / "secrets.bin").string();
  for (auto _ : state) {
    // Every iteration opens the store anew from its path and passphrase.
    auto store = korvo::secrets::Store::New(path, "correct horse battery staple");
    if (!store) state.SkipWithError("could not open");
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_OpenFileStore)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
