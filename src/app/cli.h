// The program entry: command dispatch for the korvo executable.
#pragma once

namespace korvo::app {

// Runs one command line and gives the process exit status.
int Main(int argc, char** argv);

}  // namespace korvo::app
