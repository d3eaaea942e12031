// The run_script step: starts a program the person allowed, with an argument list, and answers
// its output.
#pragma once

#include <string>
#include <vector>

#include "handlers/handler.h"

namespace korvo::handlers {

class RunScriptHandler final : public Handler {
 public:
  // whitelist: program names or paths from KORVO_SCRIPT_WHITELIST, checked before the allowed
  // programs file.
  RunScriptHandler(bool safe_mode, std::vector<std::string> whitelist)
      : SafeMode(safe_mode), Whitelist(std::move(whitelist)) {}

  // Blocks until the program ends, the run is cancelled or its deadline passes; the program and
  // everything it started are killed in the last two cases.
  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;

  const bool SafeMode;
  const std::vector<std::string> Whitelist;
};

// Whether the program may run: some entry of the whitelist or of the allowed programs file names
// it, compared as paths after looking bare names up along PATH, or by real path when the two
// share a file name (so /bin/echo and /usr/bin/echo are one program where /bin links to /usr/bin,
// while a second name of a multi-call program is not the first one). Gives the path to start,
// absolute; nullopt when the program is not allowed.
std::optional<std::string> isWhitelisted(std::string_view program,
                                         const std::vector<std::string>& whitelist);

// The environment a started program gets: this process's, less the secrets store's passphrase
// and every variable whose name holds KEY, TOKEN, SECRET, PASSWORD, PASSPHRASE or CREDENTIAL in
// any letter case.
std::vector<std::pair<std::string, std::string>> scriptEnvironment();

}  // namespace korvo::handlers
