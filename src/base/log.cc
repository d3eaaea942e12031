// Diagnostic log lines: local date and time prefix, one write per line.
#include "base/log.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace korvo::base {
namespace {

// Held only around the write and flush, so lines from different threads come out whole.
std::mutex log_mu;
// Atomic so SetLogOutput can switch streams while other threads log; null means standard error.
std::atomic<std::FILE*> log_out{nullptr};

std::string timePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void Log(std::string_view line) {
  std::string text = timePrefix();
  text.append(line);
  // A line that already ends with a newline gets no second one.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::FILE* out = log_out.load();
  if (out == nullptr) out = stderr;
  std::lock_guard<std::mutex> lock(log_mu);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void SetLogOutput(std::FILE* out) { log_out.store(out); }

}  // namespace korvo::base
