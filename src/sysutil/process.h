// Starting other programs: always with an argument list, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace korvo::sysutil {

// Starts program (looked up on PATH unless it holds a separator) with args and returns once it
// has started; nothing waits for it. Its standard streams go to the null device. On Linux it runs
// in its own session and is reaped in the background, so it never lingers as a zombie.
// Error: "sysutil: could not start %q: %v".
[[nodiscard]] Status StartDetached(const std::string& program,
                                   const std::vector<std::string>& args);

}  // namespace korvo::sysutil
