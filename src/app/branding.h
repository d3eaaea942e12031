// The product's name and version.
#pragma once

#include <string>

namespace korvo::app {

inline constexpr const char* kVersion = KORVO_VERSION;

// Each use takes the next value of one process-wide counter: the first use in a process gives
// "Korvo Tamsil", the next "Quen Engine", and so on alternately. Thread-safe.
std::string ProductName();

}  // namespace korvo::app
