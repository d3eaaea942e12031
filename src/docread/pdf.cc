// The PDF reader: the repair of a wrong cross-reference pointer, the page texts from a helper
// process, and the salvage when that fails.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/status.h"
#include "base/text.h"
#include "docread/readers.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/process.h"

namespace korvo::docread {
namespace {

constexpr const char* kDamagedNote =
    "This PDF is damaged. The text below was recovered from it and may be incomplete or out of order.";
constexpr const char* kNoTextNote =
    "This PDF has little or no text layer. The text below was recovered from it and may be incomplete.";
constexpr const char* kRepairedNote =
    "This PDF had a small fault that was repaired before reading.";

std::atomic<long long> time_limit_ms{60000};

// Function-local, so a test binary may set it from its own static initialisers.
struct HelperSetting {
  std::mutex mu;
  std::string program;  // GUARDED_BY(mu); "" means the running program
};
HelperSetting& helperSetting() {
  static HelperSetting setting;
  return setting;
}

std::string helperProgram() {
  {
    HelperSetting& h = helperSetting();
    std::lock_guard lock(h.mu);
    if (!h.program.empty()) return h.program;
  }
  // Beside the running program, never on the search path: another korvo-pdf there could be
  // anything.
  const std::string self = sysutil::ProgramPath();
  if (self.empty()) return kPDFHelperName;  // fails to start, and the PDF is salvaged
  return sysutil::FromPath(sysutil::ToPath(self).parent_path() / kPDFHelperName);
}

// The copy the helper reads, in the system's temporary folder, deleted when this goes out of scope.
class HelperCopy {
 public:
  HelperCopy() = default;
  HelperCopy(const HelperCopy&) = delete;
  HelperCopy& operator=(const HelperCopy&) = delete;
  ~HelperCopy() { remove(); }

  // Writes the bytes to a new file named korvo-pdf-*.pdf; deletes it again on failure.
  Status Write(const std::string& bytes) {
    auto written = sysutil::WriteTempFile("korvo-pdf-", ".pdf", bytes);
    if (!written) return Fail("write the copy: " + written.error());
    path_ = *written;
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(sysutil::ToPath(path_), ec);
    path_.clear();
  }
  std::string path_;
};

// The page texts the helper gave, joined with the page separators; "" when it failed.
std::optional<std::pair<std::string, int>> pageTexts(const std::string& pdf_path) {
  const std::chrono::milliseconds limit(time_limit_ms.load());
  sysutil::CapturedRun run = sysutil::RunCaptured(helperProgram(), {pdf_path}, limit);
  if (!run.ok) {
    base::Logf("docread: pdf reader process failed: %v", run.failure);
    return std::nullopt;
  }
  auto answer = base::ParseJSON(run.output);
  if (!answer || !answer->is_object()) {
    base::Log("docread: pdf reader process gave an answer that is not JSON");
    return std::nullopt;
  }
  const nlohmann::json& a = *answer;
  if (const auto error = a.find("error"); error != a.end()) {
    // It ran but could not open the file: damaged beyond the library's repair, or locked.
    base::Logf("docread: pdf reader could not open the file: %v",
               error->is_string() ? error->get<std::string>() : base::WriteJSON(*error));
    return std::nullopt;
  }
  const auto pages = a.find("pages");
  const auto texts = a.find("texts");
  if (pages == a.end() || !pages->is_number_integer() || texts == a.end() || !texts->is_array()) {
    base::Log("docread: pdf reader process gave an incomplete answer");
    return std::nullopt;
  }
  if (const auto errors = a.find("errors"); errors != a.end() && errors->is_array()) {
    for (const nlohmann::json& e : *errors) {
      if (e.is_array() && e.size() == 2 && e[0].is_number_integer() && e[1].is_string()) {
        base::Logf("docread: pdf page %d error: %v", e[0].get<long long>(),
                   e[1].get<std::string>());
      }
    }
  }
  std::string text;
  int number = 0;
  for (const nlohmann::json& t : *texts) {
    ++number;
    if (!t.is_string()) continue;  // a missing page, or one whose text failed
    if (!text.empty()) text += "\n\n--- Page " + std::to_string(number) + " ---\n\n";
    text += t.get<std::string>();
  }
  return std::pair<std::string, int>(std::move(text), pages->get<int>());
}

}  // namespace

void SetPDFHelperProgram(std::string program) {
  HelperSetting& h = helperSetting();
  std::lock_guard lock(h.mu);
  h.program = std::move(program);
}

void SetPDFTimeLimit(std::chrono::milliseconds limit) { time_limit_ms.store(limit.count()); }

std::expected<Result, std::string> ReadPDF(const std::string& path) {
  auto bytes = sysutil::ReadWhole(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().fault == sysutil::ReadFault::kTooLarge) {
      return std::unexpected(base::Sprintf("cannot read the file: %w", bytes.error().message));
    }
    return std::unexpected(
        "this PDF could not be read. It may be a scan with no text in it, or password-protected, or damaged");
  }
  // The helper's PDF library rebuilds a broken cross-reference table silently, so the wrong
  // pointer is found here, before it ever sees the file.
  // The helper reads a copy of the bytes read here rather than the path: the path was checked in
  // this process, and another program may have put a link on it since. Without a usable
  // temporary folder the helper reads the path itself, unless the bytes needed a repair.
  HelperCopy copy;
  std::optional<std::string> repaired = RepairStartXref(*bytes);
  std::string read_from = path;
  if (Status written = copy.Write(repaired ? *repaired : *bytes); written) {
    read_from = copy.path();
  } else {
    base::Logf("docread: pdf copy: %v", written.error());
    if (repaired) return Salvage(*bytes, kDamagedNote);
  }
  auto got = pageTexts(read_from);
  if (!got) return Salvage(*bytes, kDamagedNote);
  if (base::TrimSpace(got->first).empty()) return Salvage(*bytes, kNoTextNote);
  return Result{.Text = std::move(got->first),
                .Kind = "pdf",
                .Method = "pdf",
                .Pages = got->second,
                .Note = repaired ? kRepairedNote : ""};
}

}  // namespace korvo::docread
