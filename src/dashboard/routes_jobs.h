// The routes that run, check, keep, list and stop recipes, start one by its secret link, show the
// run history and list or revoke saved sign-ins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dashboard/http_server.h"

namespace korvo::runtime {
class Runner;
}
namespace korvo::secrets {
class Store;
}

namespace korvo::dashboard {

// Request bodies are read up to these caps; a longer body is refused as unreadable, never cut
// and then decoded (the runner repairs broken JSON, so a cut recipe could still run).
inline constexpr std::size_t kRecipeBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kSmallBodyLimit = 8192;

// A webhook token shorter than this is refused: anyone who can reach the port could guess it.
inline constexpr std::size_t kMinWebhookToken = 16;

// "/korvo/run": runs the body under a one-hour limit of its own and records it in the run log
// ("app"); 200 with the run result when it succeeded, 422 when it failed, 400 when it could not
// start. runner must outlive the handler.
Handler RunRoute(const runtime::Runner& runner);
// "/korvo/validate".
Response validateRoute(const Request& req);
// "/korvo/jobs/save": {"name", "recipe", "replace"}; a different recipe already saved under the
// same file name gives 409 {"error", "exists": true, "name"} unless "replace" is true.
Response jobsSaveRoute(const Request& req);
// "/korvo/jobs/stop": moves the recipe out of whichever saved-recipe folder holds it into
// "_stopped".
Response jobsStopRoute(const Request& req);
// "/korvo/recipes": every saved recipe with at least one step, folders starting with "_" left out.
Response recipesRoute(const Request& req);
// "/korvo/webhook/TOKEN": finds the recipe whose trigger is "webhook:TOKEN" (compared in constant
// time), starts it on a task of its own (recorded in the run log as "webhook") and answers 202.
Handler WebhookRoute(const runtime::Runner& runner);
// "/korvo/history": the newest 50 entries of the run log.
Response historyRoute(const Request& req);
// "/korvo/sessions" and "/korvo/sessions/revoke": names, domains and dates of saved sign-ins,
// never their cookies. store may be null (no sessions); it must outlive the handler.
Handler SessionsRoute(secrets::Store* store);
Handler SessionsRevokeRoute(secrets::Store* store);
// "/korvo/reveal": shows a file the path check allows in the file manager.
Response revealRoute(const Request& req);

// The token as log lines show it: its first 4 characters, "****(", its length and " chars)";
// "****" for 4 characters or fewer.
std::string maskToken(std::string_view token);

}  // namespace korvo::dashboard
