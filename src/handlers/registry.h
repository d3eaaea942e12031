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

// Settings fixed when the registry is built: for the steps that start programs, and the AI
// client the AI step asks by default (shared; it must outlive the registry).
struct RegistryOptions {
  bool safe_mode = false;
  std::vector<std::string> script_whitelist;
  std::shared_ptr<ai::AIEngine> engine;
};

std::shared_ptr<Registry> NewDefaultRegistry(const RegistryOptions& options);

}  // namespace korvo::handlers
