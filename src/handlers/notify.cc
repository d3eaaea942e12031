// The notify step.
#include "handlers/notify.h"

#include "base/format.h"
#include "base/log.h"

namespace korvo::handlers {

Output NotifyHandler::Execute(const Context& /*ctx*/, schema::Task task, PipelineContext& pc) {
  const nlohmann::json* message = nullptr;
  if (task.payload.is_object()) {
    if (auto it = task.payload.find("message"); it != task.payload.end()) message = &*it;
  }
  if (message == nullptr || !message->is_string() ||
      message->get_ref<const std::string&>().empty()) {
    return {.Success = false, .Error = "notify: payload.message is required"};
  }
  const std::string text = pc.Resolve(message->get_ref<const std::string&>());
  const std::string target = pc.Resolve(task.target);
  if (target.empty() || target == "stdout") {
    base::Logf("[korvo/notify] %s", text);
    return {.Success = true, .Data = text};
  }
  if (target.starts_with("webhook:")) {
    // Webhook posts go through the web step and its address checks; this build has none yet.
    return {.Success = false,
            .Error = "notify: webhook targets need the web step, which is not in this build yet"};
  }
  return {.Success = false,
          .Error = base::Sprintf("notify: unsupported target %q (supported: stdout, webhook:url)",
                                 target)};
}

}  // namespace korvo::handlers
