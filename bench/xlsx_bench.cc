// Benchmarks of the workbook reader and writer: appending one row to a workbook reads all its
// rows and writes them all back.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/format.h"
#include "formats/xlsx.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using korvo::base::Sprintf;
using korvo::formats::SheetRows;

// A bill register: text, invoice numbers, dates, money and notes.
SheetRows bills(int rows) {
  SheetRows out = {{"Vendor", "Invoice number", "Date", "Total", "Notes"}};
  for (int i = 0; i < rows; ++i) {
    out.push_back({Sprintf("Vendor %d Ltd", i % 97), Sprintf("INV-%06d", i),
                   Sprintf("2024-%02d-%02d", i % 12 + 1, i % 28 + 1),
                   Sprintf("$%d,%03d.%02d", i % 9 + 1, i % 1000, i % 100),
                   i % 3 == 0 ? "paid by card" : ""});
  }
  return out;
}

const std::string& tenThousandRows() {
  static const std::string path = [] {
    std::string p = (korvo::bench::ScratchDir("xlsx") / "bills.xlsx").string();
    if (!korvo::formats::writeXLSX(p, bills(10000))) std::abort();
    return p;
  }();
  return path;
}

// The cost of one add_row on a 10,000-row, 5-column workbook: read it all, write it all back
// with the new row (the workbook grows by one row per iteration).
void XLSXAppendRow10000(benchmark::State& state) {
  const std::string path = (korvo::bench::ScratchDir("xlsx") / "append.xlsx").string();
  if (!korvo::formats::writeXLSX(path, bills(10000))) state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto rows = korvo::formats::readXLSX(path);
    if (!rows) {
      state.SkipWithError(rows.error().c_str());
      break;
    }
    rows->push_back({"ACME Ltd", "INV-999999", "2024-03-05", "$1,234.50", "new"});
    if (!korvo::formats::writeXLSX(path, *rows)) state.SkipWithError("write failed");
  }
}
BENCHMARK(XLSXAppendRow10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void XLSXRead10000(benchmark::State& state) {
  const std::string& path = tenThousandRows();
  for (auto _ : state) {
    auto rows = korvo::formats::readXLSX(path);
    if (!rows || rows->size() != 10001) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(XLSXRead10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void XLSXWrite10000(benchmark::State& state) {
  const SheetRows rows = bills(10000);
  const std::string path = (korvo::bench::ScratchDir("xlsx") / "write.xlsx").string();
  for (auto _ : state) {
    if (!korvo::formats::writeXLSX(path, rows)) state.SkipWithError("write failed");
  }
  std::error_code ec;
  state.counters["file_KiB"] = static_cast<double>(fs::file_size(path, ec)) / 1024;
}
BENCHMARK(XLSXWrite10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The check made before appending to an existing workbook.
void XLSXForeignCheck10000(benchmark::State& state) {
  const std::string& path = tenThousandRows();
  for (auto _ : state) {
    std::string reason = korvo::formats::foreignWorkbookReason(path);
    if (!reason.empty()) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(reason);
  }
}
BENCHMARK(XLSXForeignCheck10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
