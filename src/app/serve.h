// The serve command: the dashboard server. It lives in the korvo-serve program, the only one that
// links the HTTP server library, so that every other command starts without loading it.
#pragma once

#include <string>
#include <vector>

#include "sysutil/paths.h"

namespace korvo::app {

// The name of the serve program, found beside korvo.
inline constexpr const char* kServeProgramName =
    sysutil::kWindows ? "korvo-serve.exe" : "korvo-serve";

// Runs the dashboard server ("--port N"; the last one wins) until the process ends. Gives 1 after
// printing one line on a fatal start-up or serving error:
//   "korvo serve: invalid port %q", "korvo serve: could not bind specified port %d: %v",
//   "korvo serve: could not find an available port between 9010 and 9090", "korvo serve: %v".
int cmdServe(const std::vector<std::string>& args);

// The korvo-serve program: start-up as for every command, then cmdServe with the arguments.
int ServeMain(int argc, char** argv);

}  // namespace korvo::app
