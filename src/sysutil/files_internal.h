// The read errors both platform files of files.h give, worded once.
#pragma once

#include <cstdint>
#include <string>

#include "sysutil/files.h"

namespace korvo::sysutil {

// kMissing for ENOENT, else kOpen: "open PATH: REASON".
ReadError openError(const std::string& path, int err);
// "read PATH: is a directory".
ReadError folderError(const std::string& path);
// "PATH is not a regular file".
ReadError notRegularError(const std::string& path);
// "PATH is larger than N MiB".
ReadError tooLargeError(const std::string& path, std::int64_t max_bytes);
// "read PATH: REASON".
ReadError readFailedError(const std::string& path, int err);

}  // namespace korvo::sysutil
