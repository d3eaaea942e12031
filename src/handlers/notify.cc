// The notify step.
#include "handlers/notify.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "handlers/http_request.h"
#include "handlers/payload.h"

namespace korvo::handlers {
namespace {

// Through the web step, for its address checks, redirect rules and messages. The message is
// already filled, so the step gets a context that fills nothing and knows no secrets.
Output postWebhook(const Context& ctx, const std::string& step_id, std::string url,
                   const std::string& text) {
  NoopContext noop;
  schema::Task post{.id = step_id,
                    .action_type = "http_request",
                    .target = std::move(url),
                    .payload = {{"method", "POST"},
                                {"headers", {{"Content-Type", "application/json"}}},
                                {"body", {{"text", text}}}}};
  return HTTPRequestHandler().Execute(ctx, std::move(post), noop);
}

}  // namespace

Output NotifyHandler::Execute(const Context& ctx, schema::Task task, PipelineContext& pc) {
  const std::optional<std::string> message = payload::String(task.payload, "message");
  if (!message || message->empty()) {
    return {.Success = false, .Error = "notify: payload.message is required"};
  }
  const std::string text = pc.Resolve(*message);
  const std::string target = pc.Resolve(task.target);
  if (target.empty() || target == "stdout") {
    base::Logf("[korvo/notify] %s", text);
    return {.Success = true, .Data = text};
  }
  if (target.starts_with("webhook:")) {
    return postWebhook(ctx, task.id, target.substr(8), text);
  }
  return {.Success = false,
          .Error = base::Sprintf("notify: unsupported target %q (supported: stdout, webhook:url)",
                                 target)};
}

}  // namespace korvo::handlers
