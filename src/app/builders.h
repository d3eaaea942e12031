// Builders and helpers shared by every front end: the runner, the AI client, the secrets store.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace korvo::ai {
class AIEngine;
}
namespace korvo::secrets {
class Store;
}
namespace korvo::runtime {
class Runner;
}

namespace korvo::app {

// The trimmed value of the environment variable, or fallback when that is empty.
std::string envOrDefault(const char* name, std::string_view fallback);

// "****(N chars)", N the token's length in bytes; "****" for an empty token. Never any part of
// the token itself, for log lines.
std::string redactToken(std::string_view token);

// The part of an HTTP response that writeJSON needs; the dashboard adapts its server's response.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view body) = 0;
};

// Content-Type application/json, the status, then the value as JSON and a line end.
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value);

// The process-wide secrets store, created on first use (thread-safe, once): the encrypted file
// store when KORVO_SECRETS_PATH and KORVO_SECRETS_PASSPHRASE are both non-blank, else a store
// held in memory. When the file store does not open, a warning is logged and the memory store is
// used; secretsStoreError() then gives the reason.
secrets::Store& openSecretsStore();

// Why the configured file store did not open; empty when it opened or none is configured.
// Calls openSecretsStore() first.
const std::string& secretsStoreError();

// The default AI client.
std::shared_ptr<ai::AIEngine> buildAIEngine();

// A new runner with a full handler registry and the process-wide secrets store.
std::unique_ptr<runtime::Runner> buildRunner();

}  // namespace korvo::app
