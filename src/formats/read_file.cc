// Whole-file reads with the file step's sentences.
#include "formats/read_file.h"

#include <string>

#include "base/format.h"

namespace korvo::formats {

// Only a missing file sets missing and keeps the file layer's message. Pipes, devices, sockets and
// oversized files get sentences naming the path. Open, folder and read faults keep the file
// layer's message.
FileReadError DescribeReadFailure(const std::string& path, const sysutil::ReadError& error) {
  switch (error.fault) {
    case sysutil::ReadFault::kMissing:
      return {error.message, true};
    case sysutil::ReadFault::kNotRegular:
      return {base::Sprintf(
          "%s is not an ordinary file (it is a pipe, device or socket), so it was not read", path)};
    case sysutil::ReadFault::kTooLarge:
      return {base::Sprintf("%s is larger than 64 MiB, too large to read whole", path)};
    case sysutil::ReadFault::kOpen:
    case sysutil::ReadFault::kFolder:
    case sysutil::ReadFault::kRead:
      break;
  }
  return {error.message};
}

std::expected<std::string, FileReadError> ReadWholeFile(const std::string& path) {
  // The read is capped at kMaxWholeFile, and any failure is reworded by DescribeReadFailure.
  auto data = sysutil::ReadWhole(path, kMaxWholeFile);
  if (!data) {
    return std::unexpected(DescribeReadFailure(path, data.error()));
  }
  return std::move(*data);
}

}  // namespace korvo::formats
