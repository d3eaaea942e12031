// Helpers shared by the libFuzzer targets: a private scratch file for readers that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace korvo::fuzz {

// The input written to one file per process in the temporary folder, with the given ending, so
// readers that choose by extension see the kind they are meant to test. Rewritten on each run.
inline std::string WriteScratch(const std::uint8_t* data, std::size_t size, const char* ending) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvo-fuzz-" +
                           std::to_string(::getpid()) + ending;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

// Stops the run with a report when a property that must hold does not: libFuzzer then keeps the
// input that broke it.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace korvo::fuzz
