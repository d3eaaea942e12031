// File change times on Linux: the status change time and the coarse real-time clock.
#include "sysutil/filetime.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <time.h>

namespace korvo::sysutil {
namespace {

FileTime fromTimespec(const timespec& ts) {
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

FileTime FileClockNow() {
  timespec ts{};
  // File times come from this clock; the precise one can run a few milliseconds ahead of it.
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::chrono::system_clock::now();
  return fromTimespec(ts);
}

std::expected<FileTime, std::string> FileChangeTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return fromTimespec(st.st_ctim);
}

}  // namespace korvo::sysutil
