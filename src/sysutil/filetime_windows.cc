// File change times on Windows: creation and last write times as system-clock points.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "sysutil/filetime.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <windows.h>

namespace korvo::sysutil {
namespace {

// FILETIME counts 100-nanosecond steps since 1601; the system clock counts from 1970.
FileTime fromFileTime(const FILETIME& ft) {
  // The two 32-bit halves join into one 64-bit tick count, the high half shifted up by 32.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr ULONGLONG kEpochDifference = 116444736000000000ULL;
  // Signed arithmetic lets a time before 1970 come out as a negative offset; ticks equal to
  // kEpochDifference give 0, the system clock's epoch.
  const long long since1970 =
      static_cast<long long>(ticks) - static_cast<long long>(kEpochDifference);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::duration<long long, std::ratio<1, 10000000>>(since1970)));
}

// Sizes with a first call that writes nothing, then converts into a string of exactly that many
// wide characters; a sizing call that gives 0 leaves the string empty.
std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return L"";
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

}  // namespace

// GetSystemTimeAsFileTime gives the same FILETIME units as file stamps, so both pass through
// fromFileTime alike.
FileTime FileClockNow() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return fromFileTime(ft);
}

std::expected<FileTime, std::string> FileChangeTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(std::system_category().message(static_cast<int>(GetLastError())));
  }
  // The later of the two covers a file created after its recorded write time: created 10:05 with a
  // write time of 09:00 gives 10:05.
  return std::max(fromFileTime(data.ftCreationTime), fromFileTime(data.ftLastWriteTime));
}

}  // namespace korvo::sysutil
