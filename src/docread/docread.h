// Plain text out of PDF, Word (.docx) and text files, with a note on how good the text is.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "sysutil/paths.h"

namespace korvo::docread {

// The outcome of reading one file.
struct Result {
  std::string Text;    // valid UTF-8, trimmed of surrounding white space
  std::string Kind;    // "text", "word" or "pdf"
  std::string Method;  // "direct", "word", "pdf" or "pdf-salvage"
  int Pages = 0;       // pages the PDF reader reported; 0 for salvaged PDFs and other kinds
  bool Truncated = false;
  std::string Note;  // a sentence for the person about the quality of the text, or ""
};

// The text limit used when Read is given zero or less.
inline constexpr long long kDefaultTextLimit = 200000;

// Reads the regular file at path into text of at most limit bytes. The error is a sentence for
// the person; the Result is then empty. Never blocks on a FIFO or device. Keeps no state between
// calls and may run on several threads at once. PDF text is read in a separate process (see
// SetPDFHelperProgram), so a PDF that crashes or hangs the PDF library cannot end this one.
[[nodiscard]] std::expected<Result, std::string> Read(const std::string& path, long long limit);

// The kind of the file by its first bytes: "pdf", "word", "image", "text" or "unknown".
// Error: "cannot open the file: ..." (also for a path that is not a regular file).
[[nodiscard]] std::expected<std::string, std::string> Detect(const std::string& path);

// The program started to read PDF text: it is run as `PROGRAM PATH` and must answer as
// RunPDFHelper does (docread/pdf_helper.h). Defaults to kPDFHelperName in the folder of the
// running program. Thread-safe.
void SetPDFHelperProgram(std::string program);

// How long the PDF helper may run before it is killed and the PDF is salvaged instead.
// Defaults to 60 seconds. Thread-safe.
void SetPDFTimeLimit(std::chrono::milliseconds limit);

// The file name of the PDF helper program, installed beside korvo. It is the only program that
// links the PDF library, so korvo itself starts without loading it and its many dependencies.
inline constexpr const char* kPDFHelperName = sysutil::kWindows ? "korvo-pdf.exe" : "korvo-pdf";

}  // namespace korvo::docread
