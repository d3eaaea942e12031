// Benchmarks of document reading and of the file step on large folders and files.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/format.h"
#include "base/log.h"
#include "docread/docread.h"
#include "handlers/file_op/file_op.h"
#include "runtime/context.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using korvo::base::Sprintf;

// A PDF of `pages` pages, each with 40 lines of Helvetica text.
std::string textPDF(int pages) {
  // Object 1 is the catalog and object 2 the page tree, which stays empty until every page number
  // is known; an object's number is always its index plus one, which the xref table below relies
  // on.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  // The font is pushed next, so it is object 3, and every page's resources name it as /F1.
  const int font = 3;
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Each page adds two objects: the page itself at objects.size() + 1 and its content stream right
  // after it. Example: page 0 becomes objects 4 and 5, page 1 becomes 6 and 7.
  for (int p = 0; p < pages; ++p) {
    // TL 14 sets the leading, so each ' operator below moves down 14 units before it shows its
    // line; the 40 lines start at y 760 and end at 200.
    std::string content = "BT /F1 11 Tf 14 TL 56 760 Td\n";
    for (int l = 0; l < 40; ++l) {
      content += Sprintf("(Page %d line %d: the quick brown fox jumps over the lazy dog.) '\n",
                         p + 1, l + 1);
    }
    content += "ET";
    const int page_obj = static_cast<int>(objects.size()) + 1;
    objects.push_back(Sprintf(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 %d 0 R "
        ">> >> /Contents %d 0 R >>",
        font, page_obj + 1));
    // /Length is content.size(), the bytes between "stream\n" and "\nendstream".
    objects.push_back(Sprintf("<< /Length %d >>\nstream\n%s\nendstream", content.size(), content));
    kids += Sprintf("%d 0 R ", page_obj);
  }
  // Filled last, once kids holds a reference to every page.
  objects[1] = Sprintf("<< /Type /Pages /Kids [%s] /Count %d >>", kids, pages);
  std::string out = "%PDF-1.4\n";
  // offsets keeps the byte position where each object starts, in object order, for the xref
  // entries.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += Sprintf("%d 0 obj\n%s\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // The count is objects plus entry 0, the head of the free list, which by convention has
  // generation 65535.
  out += Sprintf("xref\n0 %d\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t off : offsets) {
    char line[32];
    // Each xref entry must be exactly 20 bytes: a 10-digit offset, a space, a 5-digit generation,
    // " n", a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  // "%%%%EOF" comes out of the formatting as the "%%EOF" marker that ends a PDF.
  out += Sprintf("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n",
                 objects.size() + 1, xref);
  return out;
}

// The static initialiser runs once per process, so the 50-page file is written and the helper path
// set only once, however many benchmarks use it.
const std::string& fiftyPagePDF() {
  static const std::string path = [] {
    std::string p = (korvo::bench::ScratchDir("documents") / "fifty.pdf").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any read.
    std::ofstream(p, std::ios::binary) << textPDF(50);
    // The helper program that reads PDFs is built beside korvo, one folder up from here.
    korvo::docread::SetPDFHelperProgram(
        (fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
         korvo::docread::kPDFHelperName)
            .string());
    return p;
  }();
  return path;
}

// Fails the run if the reader does not return all 50 pages.
void BM_ReadPDF50Pages(benchmark::State& state) {
  const std::string& pdf = fiftyPagePDF();
  for (auto _ : state) {
    auto r = korvo::docread::Read(pdf, korvo::docread::kDefaultTextLimit);
    if (!r || r->Pages != 50) state.SkipWithError("read failed");
  }
  // A kIsRate counter is divided by the elapsed time. With UseRealTime that time is wall-clock
  // time, so work done outside this thread is counted.
  state.counters["pages_per_s"] = benchmark::Counter(50.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPDF50Pages)->Unit(benchmark::kMillisecond)->UseRealTime();

// pdftotext on the same file, for the ratio of the two rates.
void BM_PdftotextSameFile(benchmark::State& state) {
  const std::string& pdf = fiftyPagePDF();
  for (auto _ : state) {
    // fork and exec give each iteration a fresh pdftotext process, with its text output sent to
    // /dev/null.
    const pid_t pid = ::fork();
    // The child uses _exit, so a failed exec does not run this process's atexit handlers, such as
    // the one that removes the scratch folder.
    if (pid == 0) {
      ::execlp("pdftotext", "pdftotext", pdf.c_str(), "/dev/null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec shows up as exit status 127, and any non-zero status skips the benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("pdftotext failed");
  }
  state.counters["pages_per_s"] = benchmark::Counter(50.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdftotextSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new context and handler are made on every call, so each timing includes their setup.
korvo::handlers::Output fileStep(const std::string& operation, const std::string& target) {
  korvo::runtime::pipelineContext pc(nullptr);
  korvo::schema::Task task{
      .id = "b", .action_type = "file_op", .target = target, .payload = {{"operation", operation}}};
  return korvo::handlers::FileOpHandler().Execute(korvo::Context(), task, pc);
}

void BM_List10000Files(benchmark::State& state) {
  const fs::path dir = korvo::bench::ScratchDir("documents") / "many";
  // The files are made only if the folder is missing, so later calls in the same process reuse
  // them.
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    // Zero-padding gives every file a name of the same length, from file_00000.txt to
    // file_09999.txt.
    for (int i = 0; i < 10000; ++i) std::ofstream(dir / Sprintf("file_%05d.txt", i)) << i;
  }
  for (auto _ : state) {
    auto out = fileStep("list", dir.string());
    if (!out.Success) state.SkipWithError(out.Error.c_str());
  }
}
BENCHMARK(BM_List10000Files)->Unit(benchmark::kMillisecond);

void BM_ReadCSV50MiB(benchmark::State& state) {
  const fs::path csv = korvo::bench::ScratchDir("documents") / "big.csv";
  if (!fs::exists(csv)) {
    std::ofstream out(csv);
    out << "date,vendor,amount,note\n";
    // Writes rows until the file reaches 50 MiB. Row 0 is 2026-12-01,"Vendor 0, Ltd",0.00,plain
    // note number 0, whose quoted vendor holds a comma the reader must keep inside the field.
    for (int i = 0; out.tellp() < 50 * 1024 * 1024; ++i) {
      out << Sprintf("2026-12-%02d,\"Vendor %d, Ltd\",%d.%02d,plain note number %d\n", i % 28 + 1,
                     i % 500, i % 10000, i % 100, i);
    }
  }
  for (auto _ : state) {
    auto out = fileStep("read_csv", csv.string());
    if (!out.Success) state.SkipWithError(out.Error.c_str());
    benchmark::DoNotOptimize(out);
  }
  // The real file size is used, which is a little over 50 MiB because the last row crosses the
  // limit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(csv)));
}
BENCHMARK(BM_ReadCSV50MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
