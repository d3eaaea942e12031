// The AI client: the two interfaces the step handlers see, and the one engine that speaks the
// chat-completions protocol to local servers and online providers alike.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "netguard/client.h"

namespace korvo::ai {

class AIEngine {
 public:
  virtual ~AIEngine() = default;
  // The model's answer to one prompt, or a sentence that says why there is none.
  virtual std::expected<std::string, std::string> Predict(const Context& ctx,
                                                          std::string_view prompt) = 0;
};

class ModelAwareEngine {
 public:
  virtual ~ModelAwareEngine() = default;
  // As Predict with the named model; a blank name means the engine's default model.
  virtual std::expected<std::string, std::string> PredictWithModel(const Context& ctx,
                                                                   std::string_view prompt,
                                                                   std::string_view model) = 0;
};

// One engine's settings.
struct Config {
  std::string BaseURL;  // server root ending in the API version, "http://localhost:11434/v1"
  std::string APIKey;   // sent as a bearer key when not empty
  std::string Model;
  int MaxTokens = 0;
  std::optional<double> Temperature;
  int TimeoutSeconds = 0;
};
// {"base_url", "api_key"?, "model", "max_tokens"?, "temperature"?, "timeout_seconds"?}
std::string ConfigJSON(const Config& c);

struct ChatMessage {
  std::string role;
  std::string content;
};
// The prompt as chat messages: ChatML pieces when it has "<|im_start|>" markers that give at
// least one message, else one user message holding the whole prompt.
std::vector<ChatMessage> parseChatML(std::string_view prompt);

// The system messages put in front when a prompt has none: the recipe-model one for models
// whose name holds "korvo", the system-call one for all others.
extern const std::string_view kRecipeModelPrompt;
extern const std::string_view kSystemCallPrompt;

// Speaks POST BaseURL/chat/completions. Any number of threads may ask at once; the settings are
// changed (SetTemperature, RequireSchema) only by the engine's owner, before it asks.
class OpenAICompatibleEngine final : public AIEngine, public ModelAwareEngine {
 public:
  // Max tokens 0 becomes 4096, no temperature 0.7; the HTTP client gets TimeoutSeconds (120
  // when 0 or less) for a whole request.
  explicit OpenAICompatibleEngine(Config config);

  std::expected<std::string, std::string> Predict(const Context& ctx,
                                                  std::string_view prompt) override;
  // Errors all begin with "ai: ": "ai: http request: ...", "ai: server returned 500: ...",
  // "ai: parse response: ...", "ai: API error: ...", "ai: no choices in response", and the
  // refusal to send a key over plain http to another computer.
  std::expected<std::string, std::string> PredictWithModel(const Context& ctx,
                                                           std::string_view prompt,
                                                           std::string_view model) override;

  const std::string& BaseURL() const { return config_.BaseURL; }
  const Config& config() const { return config_; }
  void SetTemperature(double t) { config_.Temperature = t; }
  // Asks servers that support structured output to keep the answer to this JSON schema.
  void RequireSchema(const nlohmann::json& schema);

 private:
  Config config_;
  netguard::HTTPClient client_;
  std::shared_ptr<const nlohmann::json> schema_;  // the "response_format" object, or null
};

std::shared_ptr<OpenAICompatibleEngine> NewOpenAICompatible(std::string base_url,
                                                            std::string api_key, std::string model,
                                                            int max_tokens = 0,
                                                            std::optional<double> temperature = {},
                                                            int timeout_seconds = 0);
// The Ollama (port 11434) and LM Studio (port 1234) servers on the local AI host.
std::shared_ptr<OpenAICompatibleEngine> NewOllama(std::string model);
std::shared_ptr<OpenAICompatibleEngine> NewLMStudio(std::string model);
// An engine for the base address with the model "local" and no key unless one is given (the
// Mirel runner's key, when its sign-in is on).
std::shared_ptr<OpenAICompatibleEngine> NewCustom(std::string base_url, std::string key = "");

// Requests answered and tokens counted by every engine of this process.
struct UsageStats {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t requests = 0;
  double estimated_cost_usd = 0;
};
UsageStats GetUsageStats();
std::string UsageStatsJSON(const UsageStats& u);

// Asks the Ollama server on host to unload every loaded model ("" means the local default).
void UnloadAllOllamaModels(const Context& ctx, std::string_view host);

// Whether the base address is an Ollama server's (its port is the Ollama port).
bool isOllamaBase(std::string_view base_url);
// The make-room and after-use steps around one request to an Ollama server.
void ollamaMakeRoom(const Context& ctx, std::string_view base_url, std::string_view model);
void ollamaAfterUse(std::string_view base_url, std::string_view model);

}  // namespace korvo::ai
