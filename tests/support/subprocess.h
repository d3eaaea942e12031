// Runs the korvo program as a child process and captures what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvo::test {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program with these arguments (no shell), the given extra environment variables and
// nothing on standard input; waits for it to end. With interrupt_after_ms above 0 the program
// gets SIGINT once that much time has passed.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         int interrupt_after_ms = 0);

// The korvo executable of this build.
std::string KorvoBinary();

}  // namespace korvo::test
