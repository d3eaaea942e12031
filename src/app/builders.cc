// The runner, AI client and secrets store every front end is built from.
#include "app/builders.h"

#include <cstdlib>
#include <mutex>

#include "ai/engine.h"
#include "ai/settings.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "handlers/for_each.h"
#include "handlers/invoke_recipe.h"
#include "handlers/registry.h"
#include "pathguard/allowed_programs.h"
#include "runtime/runner.h"
#include "secrets/store.h"
#include "sysutil/paths.h"

namespace korvo::app {
namespace {

std::string envTrimmed(const char* name) {
  return std::string(base::TrimSpace(sysutil::Getenv(name)));
}

}  // namespace

std::string envOrDefault(const char* name, std::string_view fallback) {
  std::string v = envTrimmed(name);
  return v.empty() ? std::string(fallback) : v;
}

std::string redactToken(std::string_view token) {
  // No part of the token: even four characters narrow down a short webhook token in a shared log.
  if (token.empty()) return "****";
  return "****(" + std::to_string(token.size()) + " chars)";
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(base::WriteJSON(value) + "\n");
}

namespace {

struct SecretsStoreSlot {
  std::unique_ptr<secrets::Store> store;
  std::string error;
};

SecretsStoreSlot& secretsStoreSlot() {
  static std::once_flag once;
  static SecretsStoreSlot slot;
  std::call_once(once, [] {
    // Trimmed like every other setting, so a stray blank in a .env line does not change the key.
    const std::string path = envTrimmed("KORVO_SECRETS_PATH");
    const std::string passphrase = envTrimmed("KORVO_SECRETS_PASSPHRASE");
    if (!path.empty() && !passphrase.empty()) {
      auto opened = secrets::Store::New(path, passphrase);
      if (opened) {
        slot.store = std::move(*opened);
        return;
      }
      slot.error = opened.error();
      base::Logf("korvo: warning: could not open secrets store: %v", slot.error);
    }
    slot.store = secrets::Store::NewMemory();
  });
  return slot;
}

}  // namespace

secrets::Store& openSecretsStore() { return *secretsStoreSlot().store; }

const std::string& secretsStoreError() { return secretsStoreSlot().error; }

std::shared_ptr<ai::AIEngine> buildAIEngine() {
  const ai::AISettingsValues s = ai::Settings().Get();
  const std::string model = s.default_model.empty() ? "llama3.2:3b" : s.default_model;
  std::string key = s.default_key;
  std::string base = ai::LocalServerRoot(s.ollama_port) + "/v1";
  const bool gemini_model = base::ToLower(model).starts_with("gemini-");
  if (gemini_model) base = s.gemini_base_url;
  if (!s.default_base_url.empty()) base = s.default_base_url;
  // A key taken from the environment goes only to its own provider: the Gemini key only to the
  // Gemini address (never to a local server or to another address named elsewhere).
  if (key.empty() && gemini_model && base == s.gemini_base_url) key = s.gemini_key;
  if (!key.empty() && key == s.gemini_key && base != s.gemini_base_url) key.clear();
  return ai::NewOpenAICompatible(base, key, model);
}

std::unique_ptr<runtime::Runner> buildRunner() {
  handlers::RegistryOptions options;
  options.safe_mode = envTrimmed("KORVO_SAFE_MODE") == "true";
  options.script_whitelist = pathguard::ScriptWhitelistSetting();
  secrets::Store& store = openSecretsStore();
  // Mirel's key may also be kept in the secrets store, so it need not sit in the environment.
  if (ai::Settings().Get().mirel_key.empty()) {
    if (auto key = store.Get("mirel_key"); key && !key->empty()) ai::Settings().SetMirelKey(*key);
  }
  options.engine = buildAIEngine();
  std::shared_ptr<handlers::Registry> registry = handlers::NewDefaultRegistry(options);
  auto runner = std::make_unique<runtime::Runner>(registry, &store);
  // The loop and sub-recipe steps run their recipes through this same runner; the registry is
  // complete before any run starts.
  handlers::RecipeExecutor exec = runtime::MakeRecipeExecutor(*runner);
  registry->Register("invoke_recipe", std::make_shared<handlers::InvokeRecipeHandler>(exec));
  registry->Register("for_each", std::make_shared<handlers::ForEachHandler>(exec));
  return runner;
}

}  // namespace korvo::app
