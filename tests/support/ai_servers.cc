// The loopback AI servers.
#include "support/ai_servers.h"

namespace korvo::test {

// Adds a usage block only when prompt_tokens is zero or more, so the default -1 leaves it out.
// Only prompt_tokens decides this, and total_tokens is the plain sum: 10 and 5 give 15.
Reply ChatReply(const std::string& content, int prompt_tokens, int completion_tokens) {
  nlohmann::json j = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", content}}},
         {"finish_reason", "stop"}}}}};
  if (prompt_tokens >= 0) {
    j["usage"] = {{"prompt_tokens", prompt_tokens},
                  {"completion_tokens", completion_tokens},
                  {"total_tokens", prompt_tokens + completion_tokens}};
  }
  return Reply{.status = 200, .body = j.dump(), .content_type = "application/json"};
}

ChatServer::ChatServer(std::vector<Reply> script) : script_(std::move(script)) {
  // Every chat call takes the next scripted reply under mu_, because the web server may call this
  // handler from another thread while the test calls Script.
  web.Handle("/v1/chat/completions", [this](const SeenRequest&) {
    std::lock_guard lock(mu_);
    // An empty script answers 500 with the text "no script" instead of indexing an empty vector.
    if (script_.empty()) return Reply{.status = 500, .body = "no script"};
    // The index is clamped to the last reply while next_ keeps counting. With two replies, calls
    // 0, 1, 2 and 3 get replies 0, 1, 1 and 1. The reply is copied out before the lock is
    // released.
    const Reply r = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    return r;
  });
}

void ChatServer::Script(std::vector<Reply> script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
  // Resetting next_ makes a new script start from its first reply.
  next_ = 0;
}

std::vector<SeenRequest> ChatServer::Chats() const {
  std::vector<SeenRequest> out;
  // Keeps only the recorded requests for the chat path and drops any other path the web server
  // saw.
  for (const SeenRequest& r : web.Requests()) {
    if (r.path == "/v1/chat/completions") out.push_back(r);
  }
  return out;
}

std::vector<nlohmann::json> ChatServer::Bodies() const {
  std::vector<nlohmann::json> out;
  for (const SeenRequest& r : Chats()) {
    // Parses without exceptions. A body that is not JSON becomes null, so the list still has one
    // entry per chat request, in the order of Chats().
    out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    if (out.back().is_discarded()) out.back() = nullptr;
  }
  return out;
}

std::string MessageOf(const nlohmann::json& body, const std::string& role) {
  // A body that is not an object, or that has no "messages", gives "". The first message with the
  // role wins, and one without "content" also gives "".
  if (!body.is_object() || !body.contains("messages")) return "";
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == role) return m.value("content", "");
  }
  return "";
}

int ClosedPort() {
  int port = 0;
  {
    // The server is built in an inner scope so it is destroyed before the port it held is
    // returned.
    WebServer gone;
    port = gone.Port();
  }
  return port;
}

}  // namespace korvo::test
