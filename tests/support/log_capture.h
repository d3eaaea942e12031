// Catches the program's log lines for the life of one object, so a test can read what was logged.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

#include "base/log.h"

namespace korvo::test {

// Sends the log to a temporary file from construction until destruction, then back to standard
// error. One at a time: the log has one output for the whole process.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { base::SetLogOutput(file_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    base::SetLogOutput(nullptr);
    if (file_ != nullptr) std::fclose(file_);
  }

  // Forgets what was logged so far. False when the file could not be emptied.
  bool Clear() {
    if (file_ == nullptr) return false;
    std::fflush(file_);
    std::rewind(file_);
    return ::ftruncate(::fileno(file_), 0) == 0;
  }

  // Everything logged so far, whole however long; logging may go on afterwards.
  std::string Text() const {
    std::string out;
    if (file_ == nullptr) return out;
    std::fflush(file_);
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace korvo::test
