// Wires the step handlers into a registry, one line each.
#include "handlers/registry.h"

#include "handlers/ai_call/ai_call.h"
#include "handlers/file_op/file_op.h"
#include "handlers/http_request.h"
#include "handlers/notify.h"
#include "handlers/run_script.h"
#include "handlers/transform.h"

namespace korvo::handlers {

// Each step kind is registered under the name recipes use for it. Only the AI step gets the shared
// engine, and only run_script gets the safe-mode flag and whitelist. It keeps both for its whole
// life, so changing them means building a new registry.
std::shared_ptr<Registry> NewDefaultRegistry(const RegistryOptions& options) {
  auto r = std::make_shared<Registry>();
  r->Register("http_request", std::make_shared<HTTPRequestHandler>());
  r->Register("file_op", std::make_shared<FileOpHandler>());
  r->Register("ai_call", std::make_shared<AICallHandler>(options.engine));
  r->Register("notify", std::make_shared<NotifyHandler>());
  r->Register("transform", std::make_shared<TransformHandler>());
  r->Register("run_script",
              std::make_shared<RunScriptHandler>(options.safe_mode, options.script_whitelist));
  return r;
}

}  // namespace korvo::handlers
