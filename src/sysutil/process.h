// Starting other programs: always with an argument list, never through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace korvo {
class Context;
}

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

// Whether a process of the program named image (its file name, "claude.exe" on Windows,
// "claude" on Linux, any letter case) is running for any user: tasklist on Windows, the process
// names of /proc on Linux.
bool IsProgramRunning(std::string_view image);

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

// NAME=value pairs of an environment, in the order the system lists them.
using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment.
Environment CurrentEnvironment();

struct SpawnOptions {
  // The whole environment of the program (nothing else is inherited).
  Environment env;
  // Most bytes kept from each output stream; a program that writes more is stopped.
  std::size_t output_limit = std::size_t{16} << 20;
};

// What running a program gave.
struct SpawnResult {
  bool started = false;     // false: start_error says why (no such file, not executable, ...)
  std::string start_error;  // the system's reason
  std::string out;          // standard output, at most output_limit bytes
  std::string err;          // standard error, at most output_limit bytes
  bool ok = false;          // it ended by itself with exit status 0
  int exit_code = -1;       // its exit status when it ended by itself, else -1
  // How it ended, for a message: "exit status 1", "signal: Killed", or why it was stopped.
  std::string status;
  bool too_much_output = false;  // stopped because a stream passed output_limit
  bool cancelled = false;        // stopped because ctx was cancelled or its deadline passed
};

// Starts the program at path (an absolute path; never looked up, never run through a shell) with
// args as its argument vector and its standard input on the null device, reads both output
// streams as they come (so a program that fills one cannot block), and waits for it to end.
// The program gets a process group of its own (a job object on Windows); when ctx is cancelled,
// its deadline passes, or a stream passes the limit, the whole group is killed at once. On
// Windows the program runs without a window. Thread-safe; blocks the calling thread.
SpawnResult RunProgram(const Context& ctx, const std::string& path,
                       const std::vector<std::string>& args, const SpawnOptions& options);

// Runs the program at path (an absolute path, never looked up) with args in place of this one,
// with the same environment, process id and standard streams, for a command that lives in a
// program of its own. On Windows, where a process cannot be replaced, the program runs to its end
// and this process then exits with its exit code. Returns only when the program could not be
// started, with the system's reason.
[[nodiscard]] std::string ReplaceProcess(const std::string& path,
                                         const std::vector<std::string>& args);

// The calling thread's call stack, one frame a line, each line indented by two spaces: the
// symbol the system finds for it on Linux, the bare address on Windows.
std::string CallStack();

}  // namespace korvo::sysutil
