// Starting other programs: always with an argument list, never through a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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

// A program started with a pipe to its standard input.
struct PipedChild {
  std::intptr_t process = -1;  // the process id (Linux) or handle (Windows)
  std::intptr_t input = -1;    // our end of the pipe to its standard input
};

// Where starting a piped program failed.
struct PipedStartError {
  bool pipe = false;  // making the pipe failed; otherwise starting the program did
  std::string message;
};

// Starts program (looked up on PATH) with args, its standard input a pipe whose writing end the
// caller gets; its standard output and error go to the null device.
[[nodiscard]] std::expected<PipedChild, PipedStartError> StartPiped(
    const std::string& program, const std::vector<std::string>& args);

// Waits for the program to end, then closes the pipe; gives the exit code (-1 when unknown).
int WaitPiped(PipedChild& child);

// What a program run to its end gave.
struct CapturedRun {
  bool ok = false;      // it ended normally, exit code 0
  std::string output;   // its standard output
  std::string failure;  // why not ok, for the log
};

// Runs program (a path) with args, its standard output collected and its standard input and error
// on the null device; kills it (and on Linux its process group) when it runs longer than limit or
// writes more than 1 GiB. Thread-safe.
CapturedRun RunCaptured(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit);

// The FFmpeg input that films the whole screen: gdigrab of the desktop on Windows; on Linux
// x11grab of the display this program was started on ($DISPLAY, else ":0").
struct ScreenGrab {
  std::string format;
  std::string input;
};
ScreenGrab WholeScreenGrab();

}  // namespace korvo::sysutil
