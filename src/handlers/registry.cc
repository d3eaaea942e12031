// Wires the step handlers into a registry, one line each.
#include "handlers/registry.h"

#include "handlers/file_op/file_op.h"
#include "handlers/notify.h"

namespace korvo::handlers {

std::shared_ptr<Registry> NewDefaultRegistry(const RegistryOptions& /*options*/) {
  auto r = std::make_shared<Registry>();
  r->Register("notify", std::make_shared<NotifyHandler>());
  r->Register("file_op", std::make_shared<FileOpHandler>());
  return r;
}

}  // namespace korvo::handlers
