// Benchmarks of add_row into a workbook and a CSV file that already hold 10,000 rows, with the
// duplicate check on (unique_by), as a drop-folder recipe files bills one by one.
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/format.h"
#include "formats/xlsx.h"
#include "handlers/file_op/file_op.h"
#include "runtime/context.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using korvo::base::Sprintf;

// kRows is both the number of rows already in each file and the first number used for a new row.
constexpr int kRows = 10000;

// Each i gives a distinct vendor and invoice pair. Example: i = 10000 gives "Vendor 10000 Ltd",
// "INV-010000" and the total 100 + 10000 % 900 = 200, then 10000 % 100 = 0, so "200.00".
std::vector<std::string> billRow(int i) {
  return {Sprintf("Vendor %d Ltd", i), Sprintf("INV-%06d", i), "2024-03-05",
          Sprintf("%d.%02d", 100 + i % 900, i % 100), "paid by card"};
}

const std::vector<std::string> kHeaders = {"Vendor", "Invoice", "Date", "Total", "Note"};

// Adds rows numbered from `next` until the benchmark stops; every row is new.
void addRows(benchmark::State& state, const std::string& target) {
  // Starting at kRows means no new row matches the rows 0 to 9999 on Vendor and Invoice, so the
  // unique_by check passes and every add_row writes a row.
  int next = kRows;
  for (auto _ : state) {
    korvo::runtime::pipelineContext pc(nullptr);
    korvo::schema::Task task{.id = "b",
                             .action_type = "file_op",
                             .target = target,
                             .payload = {{"operation", "add_row"},
                                         {"headers", kHeaders},
                                         {"values", billRow(next++)},
                                         {"unique_by", {"Vendor", "Invoice"}}}};
    auto out = korvo::handlers::FileOpHandler().Execute(korvo::Context(), task, pc);
    if (!out.Success) state.SkipWithError(out.Error.c_str());
  }
}

// The workbook is rewritten each time the benchmark function is called, so every measurement
// starts from the same 10,000 rows.
void BM_AddRowWorkbook10000(benchmark::State& state) {
  const std::string path = (korvo::bench::ScratchDir("rows") / "bills.xlsx").string();
  korvo::formats::SheetRows rows = {kHeaders};
  for (int i = 0; i < kRows; ++i) rows.push_back(billRow(i));
  // Setup runs before the timed loop; if the write fails, it returns without adding any rows.
  if (auto wrote = korvo::formats::writeXLSX(path, rows); !wrote) {
    state.SkipWithError(wrote.error().c_str());
    return;
  }
  addRows(state, path);
}
BENCHMARK(BM_AddRowWorkbook10000)->Unit(benchmark::kMillisecond);

void BM_AddRowCSV10000(benchmark::State& state) {
  const std::string path = (korvo::bench::ScratchDir("rows") / "bills.csv").string();
  {
    std::ofstream out(path, std::ios::binary);
    // The file starts with the UTF-8 byte order mark, followed by the header row.
    out << "\xEF\xBB\xBFVendor,Invoice,Date,Total,Note\n";
    for (int i = 0; i < kRows; ++i) {
      const auto r = billRow(i);
      // The fields are written unquoted, because no value billRow makes contains a comma.
      out << r[0] << ',' << r[1] << ',' << r[2] << ',' << r[3] << ',' << r[4] << '\n';
    }
  }
  addRows(state, path);
}
BENCHMARK(BM_AddRowCSV10000)->Unit(benchmark::kMillisecond);

}  // namespace
