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
// gets SIGINT once that much time has passed since it first wrote to standard error.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         int interrupt_after_ms = 0);

// As RunProgram, with `input` on the program's standard input (a pipe closed after the last byte).
ProgramResult RunProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input,
                                  const std::map<std::string, std::string>& env = {},
                                  int interrupt_after_ms = 0);

// Runs the program on a new pseudo-terminal (its standard input, output and error), as a person at
// a terminal would: once what it printed contains `prompt`, `typed` is entered at the keyboard.
// `out` is everything the terminal showed (line ends as "\r\n"); `err` stays empty. A program
// still running after timeout_ms is killed.
ProgramResult RunProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& prompt, const std::string& typed,
                                   const std::map<std::string, std::string>& env = {},
                                   int timeout_ms = 60000);

// The korvo executable of this build.
std::string KorvoBinary();

}  // namespace korvo::test
