// The handler registry: registration, lookup and the dispatch that contains handler faults.
#include "handlers/handler.h"

#include <exception>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "sysutil/process.h"

namespace korvo::handlers {
namespace {

// Shared by both catch branches of Dispatch. It logs the action type, task id, fault text and call
// stack, then returns a failed Output, so a throwing handler fails only its own task.
Output handlerFault(const schema::Task& task, const std::string& fault) {
  base::Logf("korvo: handler %q panicked on task %q: %v\n%s", task.action_type, task.id, fault,
             sysutil::CallStack());
  return {
      .Success = false,
      .Error = base::Sprintf(
          "korvo: internal error in %q handler: %v (the task failed; the engine is still running)",
          task.action_type, fault)};
}

}  // namespace

void Registry::Register(std::string_view action_type, std::shared_ptr<Handler> handler) {
  if (action_type.empty()) {
    base::Log("korvo/handlers: cannot register handler for empty action_type");
    std::abort();
  }
  // Exclusive lock so no Lookup sees the map while it changes; insert_or_assign lets a repeated
  // name replace the earlier handler.
  std::unique_lock lock(mu_);
  handlers_.insert_or_assign(std::string(action_type), std::move(handler));
}

std::shared_ptr<Handler> Registry::Lookup(std::string_view action_type) const {
  std::shared_lock lock(mu_);
  // The std::less<> comparator lets find take the string_view without building a std::string.
  auto it = handlers_.find(action_type);
  return it == handlers_.end() ? nullptr : it->second;
}

Output Registry::Dispatch(const Context& ctx, PipelineContext& pc, const schema::Task& task) const {
  // Lookup hands back a shared_ptr copy, so the handler stays alive through Execute even if
  // Register replaces it meanwhile.
  std::shared_ptr<Handler> handler = Lookup(task.action_type);
  if (!handler) {
    return {.Success = false,
            .Error =
                base::Sprintf("korvo: no handler registered for action_type %q", task.action_type)};
  }
  try {
    return handler->Execute(ctx, task, pc);
  } catch (const std::exception& e) {
    return handlerFault(task, e.what());
  } catch (...) {
    return handlerFault(task, "unknown fault");
  }
}

}  // namespace korvo::handlers
