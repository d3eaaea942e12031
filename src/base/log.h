// Diagnostic log lines on standard error, each prefixed with the local date and time.
#pragma once

#include <cstdio>
#include <string_view>

#include "base/format.h"

namespace korvo::base {

// Writes "2006/01/02 15:04:05 " (local time), the line and a line end, as one write.
// Thread-safe: lines from many threads never interleave.
void Log(std::string_view line);

template <class... A>
void Logf(std::string_view format, const A&... args) {
  Log(SprintfArgs(format, {Arg(args)...}));
}

// Sends log lines to another stream (standard error when null). For tests and benchmarks.
void SetLogOutput(std::FILE* out);

}  // namespace korvo::base
