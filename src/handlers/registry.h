// The default handler registry with every step handler this build has.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "handlers/handler.h"

namespace korvo::ai {
class AIEngine;
}

namespace korvo::handlers {

// Settings fixed when the registry is built. The engine and the session writer are shared and
// must outlive the registry.
struct RegistryOptions {
  bool safe_mode = false;
  std::vector<std::string> script_whitelist;
  std::shared_ptr<ai::AIEngine> engine;
  SessionWriter* sessions = nullptr;
};

std::shared_ptr<Registry> NewDefaultRegistry(const RegistryOptions& options);

}  // namespace korvo::handlers
