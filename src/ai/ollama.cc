// Which models an Ollama server keeps in memory: only the one being asked, and that one only for
// a while after its last use, so a small PC is not left without memory.
#include <chrono>
#include <thread>

#include "ai/engine.h"
#include "ai/settings.h"
#include "base/json.h"
#include "base/text.h"

namespace korvo::ai {
namespace {

constexpr std::size_t kListBytes = std::size_t{1} << 20;

// Made once: every make-room and after-use call shares its connections.
const netguard::HTTPClient& ollamaClient() {
  static const netguard::HTTPClient client =
      netguard::NewHTTPClient(std::chrono::seconds(20)).WithBodyLimit(kListBytes);
  return client;
}

std::string ollamaRoot(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url);
}

std::string sameModelKey(std::string_view name) {
  std::string s = base::ToLower(base::TrimSpace(name));
  if (s.ends_with(":latest")) s.resize(s.size() - 7);
  return s;
}

std::vector<std::string> loadedModels(const Context& ctx, const std::string& root) {
  std::vector<std::string> names;
  auto resp = ollamaClient().Do(ctx, {.method = "GET", .url = root + "/api/ps"});
  if (!resp || resp->status < 200 || resp->status > 299) return names;
  auto doc = base::ParseJSON(resp->body);
  if (!doc || !doc->is_object()) return names;
  auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return names;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto n = m.find("name");
    if (n != m.end() && n->is_string()) names.push_back(n->get<std::string>());
  }
  return names;
}

void setKeepAlive(const Context& ctx, const std::string& root, std::string_view model,
                  const nlohmann::json& keep_alive) {
  const std::string body =
      base::WriteJSON(nlohmann::json{{"model", std::string(model)}, {"keep_alive", keep_alive}});
  (void)ollamaClient().Do(ctx, {.method = "POST",
                                .url = root + "/api/generate",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = body});
}

}  // namespace

bool isOllamaBase(std::string_view base_url) {
  return base_url.find(":" + std::to_string(Settings().Get().ollama_port)) !=
         std::string_view::npos;
}

void ollamaMakeRoom(const Context& ctx, std::string_view base_url, std::string_view model) {
  if (Settings().Get().ollama_keep_alive == "-1") return;
  const std::string root = ollamaRoot(base_url);
  const std::string wanted = sameModelKey(model);
  for (const std::string& loaded : loadedModels(ctx, root)) {
    if (!wanted.empty() && sameModelKey(loaded) == wanted) continue;
    setKeepAlive(ctx, root, loaded, 0);
  }
}

void ollamaAfterUse(std::string_view base_url, std::string_view model) {
  std::string keep = Settings().Get().ollama_keep_alive;
  if (keep.empty()) keep = "60s";
  if (keep == "-1") return;
  // Nobody waits for it; it holds its own copies of what it needs.
  std::thread([root = ollamaRoot(base_url), model = std::string(model), keep] {
    try {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      setKeepAlive(Context(), root, model, keep);
    } catch (...) {
      // Nothing to do: this is a thread's entry, and nothing may leave it.
    }
  }).detach();
}

void UnloadAllOllamaModels(const Context& ctx, std::string_view host) {
  std::string h(base::TrimSpace(host));
  const std::string port = ":" + std::to_string(Settings().Get().ollama_port);
  if (h.empty()) h = "localhost";
  // A bare host gets its scheme here, so "localhost" becomes an address the client can reach.
  if (h.find("://") == std::string::npos) h = "http://" + h;
  const std::string_view rest = std::string_view(h).substr(h.find("://") + 3);
  if (rest.find(':') == std::string_view::npos) {
    while (h.ends_with('/')) h.pop_back();
    h += port;
  }
  ollamaMakeRoom(ctx, h, "");
}

}  // namespace korvo::ai
