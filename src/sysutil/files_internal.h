// The read errors both platform files of files.h give, worded once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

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

// A new file in the system's temporary folder named prefix, a unique part and suffix, created
// for writing and readable by its owner only, with its path. Errors: "temporary folder: REASON",
// "create PATH: REASON".
std::expected<std::pair<Fd, std::string>, std::string> createTempFile(std::string_view prefix,
                                                                      std::string_view suffix);

}  // namespace korvo::sysutil
