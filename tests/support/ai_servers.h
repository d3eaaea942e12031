// Loopback stand-ins for AI servers: a chat-completions server that answers from a script of
// replies and records what it was asked, and a scope that puts the process's AI settings back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/settings.h"
#include "support/web_server.h"

namespace korvo::test {

// A chat answer: {"choices":[{"message":{"role":"assistant","content":...}}], "usage":...}.
Reply ChatReply(const std::string& content, int prompt_tokens = -1, int completion_tokens = -1);

// Answers POST /v1/chat/completions (and any other path given) with the script's replies in
// order; once the script is used up, its last reply repeats.
class ChatServer {
 public:
  explicit ChatServer(std::vector<Reply> script = {ChatReply("ok")});
  void Script(std::vector<Reply> script);
  // "http://127.0.0.1:PORT/v1"
  std::string Base() const { return web.URL("/v1"); }
  int Port() const { return web.Port(); }
  // The chat requests received, their bodies parsed (null when a body was not JSON).
  std::vector<nlohmann::json> Bodies() const;
  std::vector<SeenRequest> Chats() const;

  WebServer web;

 private:
  mutable std::mutex mu_;
  std::vector<Reply> script_;  // guarded by mu_
  std::size_t next_ = 0;       // guarded by mu_
};

// The content of the first message with the role, "" when none.
std::string MessageOf(const nlohmann::json& body, const std::string& role);

// A loopback port nothing listens on (a server was there a moment ago).
int ClosedPort();

// Saves the AI settings and puts them back at the end of the scope.
class ScopedAISettings {
 public:
  ScopedAISettings() : saved_(ai::Settings().Get()) {}
  ~ScopedAISettings() { ai::Settings().Set(saved_); }
  ScopedAISettings(const ScopedAISettings&) = delete;
  ScopedAISettings& operator=(const ScopedAISettings&) = delete;
  // Changes the settings with f(values).
  template <class F>
  void Change(F f) {
    ai::AISettingsValues v = ai::Settings().Get();
    f(v);
    ai::Settings().Set(v);
  }

 private:
  ai::AISettingsValues saved_;
};

}  // namespace korvo::test
