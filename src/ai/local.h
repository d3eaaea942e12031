// Finding the AI servers on this PC, the AI the person chose, and the sentences for the usual
// ways a local AI fails. Used by the AI step, the recipe writer and the dashboard's chat.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace korvo::ai {

// The local servers in the order they are probed: {"mirel", "localhost:8990"}, {"ollama",
// "localhost:11434"}, {"lmstudio", "localhost:1234"} (the ports follow the settings).
struct LocalServer {
  std::string name;
  std::string addr;
};
std::vector<LocalServer> localServerTable();

// The local AI host without scheme or trailing "/"; "localhost" when none is set.
std::string activeLocalHostName();
// A table address on the active host.
std::string localServerAddr(std::string_view addr);
// The first table server that takes a TCP connection within 300 ms; "ollama" when none does.
std::string pickLocalServer(const Context& ctx);

// The stored provider and model when the provider is a local server that answers now; else
// both empty. Reads the AI-choice file afresh.
struct ProviderModel {
  std::string provider;
  std::string model;
};
ProviderModel chosenLocalServer(const Context& ctx);

// "http://" + active host + ":8990/v1".
std::string activeMirelBaseURL();
// What Mirel reported when it forwards to an online model ("backend cloud", or the model
// name); nullopt when it runs a model file or cannot be asked (2 s).
std::optional<std::string> mirelIsForwardingOnline(const Context& ctx, std::string_view base_url);

// True for "", addresses with "localhost" or "127.0.0.1", hosts ending in ".local", and loopback
// or private IP addresses.
bool looksLikeLocalAIBaseURL(std::string_view base_url);
// The sentence for a local server that is not running (or, for Mirel, that asks for its key);
// "" for any other error.
std::string UserFacingLocalAIError(std::string_view target, std::string_view base_url,
                                   std::string_view error);
// The error says the prompt did not fit the model. False when ctx was cancelled.
bool TooBigForAI(const Context& ctx, std::string_view error);
// The error says the model is busy or rate-limited.
bool busyAI(std::string_view error);
// The lower-cased name contains "korvo": a model trained only to write recipes.
bool IsRecipeModel(std::string_view model);

// The AI-choice file "ai_choice.json" in the app settings folder (folder 0700, file 0600).
struct AIChoice {
  std::string provider;
  std::string model;
  std::string recipe_provider;
  std::string recipe_model;
};
std::string aiChoicePath();
// Four empty texts when the file is missing or unreadable.
AIChoice loadAIChoice();
[[nodiscard]] bool SaveAIChoice(std::string_view provider, std::string_view model,
                                std::string* err = nullptr);
[[nodiscard]] bool SaveRecipeAIChoice(std::string_view provider, std::string_view model,
                                      std::string* err = nullptr);
ProviderModel SavedAIChoice();
ProviderModel SavedRecipeAIChoice();

}  // namespace korvo::ai
