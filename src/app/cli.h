// The program entry: command dispatch for the korvo executable.
#pragma once

namespace korvo::app {

// Runs one command line and gives the process exit status.
int Main(int argc, char** argv);

// What every command does first: the .env files, then the workspace as the working folder.
void StartUp();

}  // namespace korvo::app
