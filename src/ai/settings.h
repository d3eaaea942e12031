// The AI settings the whole process shares: the local AI host, the provider keys and addresses,
// the local servers' ports. Read from the environment once, at start-up (before any thread is
// started), and changed afterwards only through this object, never with setenv: the dashboard
// may change the local AI host while runs are going on, and setenv racing getenv is unsafe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace korvo::ai {

struct AISettingsValues {
  std::string local_ai_host;      // KORVO_AI_HOST (or the saved preference), trimmed; "" = default
  std::string ollama_keep_alive;  // KORVO_OLLAMA_KEEP_ALIVE, trimmed
  std::string default_model;      // KORVO_AI_MODEL, trimmed
  std::string default_key;        // KORVO_AI_API_KEY, untrimmed
  std::string default_base_url;   // KORVO_AI_BASE_URL, trimmed
  std::string gemini_key;         // GEMINI_API_KEY, untrimmed
  std::string openrouter_key;     // OPENROUTER_API_KEY, trimmed
  std::string mirel_key;          // KORVO_MIREL_KEY (or the "mirel_key" secret), trimmed
  // The online providers' OpenAI-compatible base addresses and the address OpenRouter is told
  // the requests come from.
  std::string gemini_base_url = "https://generativelanguage.googleapis.com/v1beta/openai/";
  std::string openrouter_base_url = "https://openrouter.ai/api/v1/";
  std::string product_url = "https://korvo-tamsil.app";
  // The ports the local servers listen on (KORVO_MIREL_PORT, KORVO_OLLAMA_PORT,
  // KORVO_LMSTUDIO_PORT when set to a port number).
  int mirel_port = 8990;
  int ollama_port = 11434;
  int lmstudio_port = 1234;
};

// The values the environment gives now.
AISettingsValues SettingsFromEnvironment();

// Thread-safe: every member takes mu_.
class AISettings {
 public:
  explicit AISettings(AISettingsValues v) : v_(std::move(v)) {}
  AISettingsValues Get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Set(AISettingsValues v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }
  // The dashboard's saved local AI host (trimmed here).
  void SetLocalAIHost(std::string_view host);
  void SetMirelKey(std::string_view key);

 private:
  mutable std::mutex mu_;
  AISettingsValues v_;  // guarded by mu_
};

// The process's settings; the first call reads the environment, so the program makes it at
// start-up, before it starts threads.
AISettings& Settings();

// The local AI host as a base: trimmed, trailing "/" removed, "http://" put in front unless it
// has a scheme; "http://localhost" when blank. "localhost:11434" never gets a second scheme.
std::string NormalizedLocalAIHost(std::string_view host);

// The same host without its scheme: "192.168.1.20", "localhost".
std::string BareLocalAIHost(std::string_view host);

// The normalised local AI host of the settings followed by ":" and the port.
std::string LocalServerRoot(int port);

}  // namespace korvo::ai
