// Wires the step handlers into a registry, one line each.
#include "handlers/registry.h"

#include "handlers/file_op/file_op.h"
#include "handlers/http_request.h"
#include "handlers/notify.h"

namespace korvo::handlers {

std::shared_ptr<Registry> NewDefaultRegistry(const RegistryOptions& /*options*/) {
  auto r = std::make_shared<Registry>();
  r->Register("http_request", std::make_shared<HTTPRequestHandler>());
  r->Register("file_op", std::make_shared<FileOpHandler>());
  r->Register("notify", std::make_shared<NotifyHandler>());
  return r;
}

}  // namespace korvo::handlers
