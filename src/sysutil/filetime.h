// When a file last changed, on the clock the file system itself uses, so a time taken here can be
// compared with a file's time without the two clocks' different precision getting in the way.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace korvo::sysutil {

using FileTime = std::chrono::system_clock::time_point;

// Now, as the file system would stamp a file changed at this moment (on Linux the coarse clock
// the kernel uses for file times; on Windows the system time).
FileTime FileClockNow();

// The last change of the file at path: on Linux its status change time, which writes, renames
// and links all move and no program can set back; on Windows the later of its creation and last
// write times. Follows symbolic links. Error: the system's reason.
[[nodiscard]] std::expected<FileTime, std::string> FileChangeTime(const std::string& path);

}  // namespace korvo::sysutil
