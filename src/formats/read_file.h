// Whole-file reads for the format readers and the file step, with the sentences the person reads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "sysutil/files.h"

namespace korvo::formats {

// Whole-file reads stop above this size, so one step cannot exhaust the memory.
inline constexpr std::int64_t kMaxWholeFile = std::int64_t{64} << 20;

// Why a whole-file read failed; missing is set when nothing is at the path.
struct FileReadError {
  // "open P: REASON", "read P: REASON", "read P: is a directory",
  // "P is not an ordinary file (it is a pipe, device or socket), so it was not read",
  // "P is larger than 64 MiB, too large to read whole".
  std::string message;
  bool missing = false;
};

// Reads an ordinary file whole. Pipes, devices and sockets are refused before they are opened
// (a pipe would block the run), and so is a file above kMaxWholeFile.
[[nodiscard]] std::expected<std::string, FileReadError> ReadWholeFile(const std::string& path);

// The file layer's error for a file that could not be opened or read, as ReadWholeFile words it.
FileReadError DescribeReadFailure(const std::string& path, const sysutil::ReadError& error);

}  // namespace korvo::formats
