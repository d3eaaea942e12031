// What the Linux process code lends the other Linux files of this folder (the file dialog).
#pragma once

#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvo::sysutil {

// Starts file with the arguments; standard input and error on /dev/null (standard input on in_fd
// when it is not -1), standard output on out_fd (or /dev/null when it is -1). The signal mask and
// the handling of the common signals start afresh, whatever this process changed.
std::expected<pid_t, std::string> spawnProgram(const std::string& file, const std::string& name,
                                               const std::vector<std::string>& args, int out_fd,
                                               bool own_session, int in_fd = -1);

// Waits for the child; gives its wait status, -2 while it runs (WNOHANG), or -1 when it cannot
// be waited for.
int waitChild(pid_t pid, int options = 0);

// "exit status N" or "signal: NAME".
std::string exitText(int status);

}  // namespace korvo::sysutil
