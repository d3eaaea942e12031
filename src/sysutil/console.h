// The console the program was started from: whether input is typed, and typing that is not shown.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "sysutil/files.h"

namespace korvo {
class Context;
}

namespace korvo::sysutil {

// From now on, Ctrl+C or a request to end the process cancels ctx ("interrupted" or
// "terminated") instead of ending the process. On Linux SIGINT and SIGTERM are blocked in the
// calling thread (call it before other threads start, so they inherit that) and taken by a
// thread of their own, which may safely cancel.
void CancelOnInterrupt(const Context& ctx);

// Whether standard input is a terminal (a person typing) rather than a pipe or a file.
bool StdinIsTerminal();

// Whether standard error is a terminal, where a line can be rewritten in place.
bool StderrIsTerminal();

// One line from standard input with echo off, so a typed secret shows neither on screen nor in
// the scroll-back; prompt goes to standard error once echo is off. A signal that ends the program
// meanwhile (Ctrl+C) turns echo back on first. Without a terminal the line is read as it comes.
// The line end is not part of the result.
std::string ReadLineWithoutEcho(const std::string& prompt);

// Takes standard output for one writer: gives a private copy of it (not inherited by started
// programs) and points descriptor 1 at standard error, so nothing else in the process (a
// library, a log line, a started program) can write to the stream the caller owns. Call it before
// other threads start. The error is the system's reason.
[[nodiscard]] std::expected<Fd, std::string> TakeStandardOutput();

// One read of up to n bytes of standard input: the count (0 at its end), or the error number.
[[nodiscard]] std::expected<std::size_t, int> ReadStandardInput(char* buf, std::size_t n);

}  // namespace korvo::sysutil
