// Local-server discovery, the AI-choice file and the failure sentences.
#include "ai/local.h"

#include <chrono>
#include <filesystem>

#include "ai/mirel.h"
#include "ai/settings.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "netguard/dial.h"
#include "netguard/guard.h"
#include "netguard/url.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/app_settings.h"

namespace korvo::ai {
namespace {

// A case-sensitive substring test. Callers lower-case the text first, so the listed words must be
// lower-case.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// A TCP connect within 300 ms counts as a running server. Nothing is sent, so any program
// listening on that port passes.
bool answers(const Context& ctx, const std::string& addr) {
  auto conn = netguard::DialContext(ctx.WithTimeout(std::chrono::milliseconds(300)), "tcp", addr);
  return conn.has_value();  // the connection closes as it goes out of scope
}

bool isPrivate(const netguard::IP& ip) {
  if (ip.v4) {
    const auto& b = ip.bytes;
    // Covers 10/8, 172.16 to 172.31 and 192.168/16. The second byte is masked with 0xF0: 172.20
    // gives 0x14 & 0xF0 = 16 and passes, while 172.32 gives 0x20 and fails.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (ip.bytes[0] & 0xFE) == 0xFC;  // fc00::/7
}

std::string memberText(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Writes all four members into one file. The folder is made with mode 0700, and the file is
// replaced atomically with 0600, so readers see the old or new content, never half of it. Empty
// recipe members are left out, and loadAIChoice reads a missing member as "".
bool saveChoice(const AIChoice& c, std::string* err) {
  const std::string path = aiChoicePath();
  if (path.empty()) {
    if (err) *err = "there is no settings folder for the AI choice";
    return false;
  }
  const std::filesystem::path file = sysutil::ToPath(path);
  if (Status st = sysutil::MakeDirsWithMode(sysutil::FromPath(file.parent_path()), 0700); !st) {
    if (err) *err = st.error();
    return false;
  }
  base::JSONWriter w(base::JSONStyle{.indent = 2});
  w.BeginObject();
  w.Key("provider");
  w.String(c.provider);
  w.Key("model");
  w.String(c.model);
  if (!c.recipe_provider.empty()) {
    w.Key("recipe_provider");
    w.String(c.recipe_provider);
  }
  if (!c.recipe_model.empty()) {
    w.Key("recipe_model");
    w.String(c.recipe_model);
  }
  w.EndObject();
  if (Status st = sysutil::ReplaceFileAtomic(path, w.Take() + "\n", 0600); !st) {
    if (err) *err = st.error();
    return false;
  }
  return true;
}

}  // namespace

// Order matters: pickLocalServer returns the first entry that answers, so mirel is preferred over
// ollama, and ollama over lmstudio. Ports are read from the settings on each call.
std::vector<LocalServer> localServerTable() {
  const AISettingsValues s = Settings().Get();
  return {{"mirel", "localhost:" + std::to_string(s.mirel_port)},
          {"ollama", "localhost:" + std::to_string(s.ollama_port)},
          {"lmstudio", "localhost:" + std::to_string(s.lmstudio_port)}};
}

std::string activeLocalHostName() { return BareLocalAIHost(Settings().Get().local_ai_host); }

std::string localServerAddr(std::string_view addr) {
  const std::string host = activeLocalHostName();
  if (host == "localhost" || !addr.starts_with("localhost:")) return std::string(addr);
  return host + std::string(addr.substr(9));
}

// Probes in table order with a separate 300 ms limit each, so when none answers the "ollama"
// fallback can take about 900 ms.
std::string pickLocalServer(const Context& ctx) {
  for (const LocalServer& s : localServerTable()) {
    if (answers(ctx, localServerAddr(s.addr))) return s.name;
  }
  return "ollama";
}

// Only the entry named by the stored provider is probed. A provider outside the table, or one that
// is silent, yields both fields empty.
ProviderModel chosenLocalServer(const Context& ctx) {
  const AIChoice c = loadAIChoice();
  for (const LocalServer& s : localServerTable()) {
    if (s.name != c.provider) continue;
    if (answers(ctx, localServerAddr(s.addr))) return {c.provider, c.model};
    return {};
  }
  return {};
}

std::string activeMirelBaseURL() {
  return "http://" + activeLocalHostName() + ":" + std::to_string(Settings().Get().mirel_port) +
         "/v1";
}

// Online when "backend" names one of the listed remote kinds (trimmed, any case), reported in its
// original spelling. Otherwise a non-empty model_path not ending in ".gguf" is returned as is. A
// failed or slow status call counts as not forwarding.
std::optional<std::string> mirelIsForwardingOnline(const Context& ctx, std::string_view base_url) {
  (void)base_url;  // the status is asked of the runner on the active host, as the chat is
  auto status = mirelEngineStatus(ctx, std::chrono::seconds(2));
  if (!status) return std::nullopt;
  const std::string backend = memberText(*status, "backend");
  const std::string b = base::ToLower(base::TrimSpace(backend));
  if (b == "cloud" || b == "gemini" || b == "openai" || b == "anthropic" || b == "openrouter") {
    return "backend " + backend;
  }
  std::string model_path = memberText(*status, "model_path");
  if (!model_path.empty() && !base::ToLower(model_path).ends_with(".gguf")) return model_path;
  return std::nullopt;
}

bool looksLikeLocalAIBaseURL(std::string_view base_url) {
  if (base_url.empty() || containsAny(base_url, {"localhost", "127.0.0.1"})) return true;
  std::string host;
  if (auto u = netguard::ParseURL(base_url); u && !u->host.empty()) {
    host = u->host;
  } else if (auto v = netguard::ParseURL("http://" + std::string(base_url)); v) {
    host = v->host;
  }
  if (host.empty()) return false;
  if (auto ip = netguard::ParseIP(host)) return ip->IsLoopback() || isPrivate(*ip);
  return base::ToLowerASCII(host).ends_with(".local");
}

// Mirel is recognised by target or by its port appearing in the address. A 401 or 403 from Mirel
// gives the sign-in sentence whatever the address. A refused connection gives the not-running
// sentence only for local-looking addresses, and names Ollama for every non-Mirel target.
// Everything else returns "".
std::string UserFacingLocalAIError(std::string_view target, std::string_view base_url,
                                   std::string_view error) {
  const std::string e = base::ToLower(error);
  const bool mirel =
      target == "mirel" ||
      base_url.find(":" + std::to_string(Settings().Get().mirel_port)) != std::string_view::npos;
  if (mirel && containsAny(e, {"server returned 401", "server returned 403"})) {
    return kMirelSignInSentence;
  }
  // The HTTP client says "Couldn't connect to server" where a refused connection is meant.
  if (!containsAny(e, {"connection refused", "actively refused", "no connection could be made",
                       "connectex", "couldn't connect to server"}) ||
      !looksLikeLocalAIBaseURL(base_url)) {
    return "";
  }
  base::Logf("local AI connection failed (%s %s): %v", target, base_url, error);
  const char* name = mirel ? "Mirel" : "Ollama";
  return base::Sprintf("The AI on this PC (%s) isn't running. Open %s and try again.", name, name);
}

bool TooBigForAI(const Context& ctx, std::string_view error) {
  // Cancellation is checked first, so the error of a cancelled request is never read as an
  // oversized prompt.
  if (ctx.Cancelled()) return false;
  return containsAny(base::ToLower(error), {"out of memory", "context length", "context window",
                                            "maximum context", "too many tokens", "too long",
                                            "exceeds", "n_ctx", "kv cache", "prompt is too"});
}

bool busyAI(std::string_view error) {
  // Substring matching on lower-cased text, so "503" anywhere in the error, including a quoted
  // body, counts as busy.
  return containsAny(base::ToLower(error),
                     {"429", "rate-limit", "rate limit", "rate_limit", "503", "502", "overloaded",
                      "no endpoints", "temporarily", "unavailable", "capacity"});
}

bool IsRecipeModel(std::string_view model) {
  // The same test PredictWithModel uses to choose its system prompt.
  return base::ToLower(model).find("korvo") != std::string::npos;
}

std::string aiChoicePath() {
  const std::string dir = workspace::AppSettingsDir();
  // No settings folder gives "", which loadAIChoice treats as no file and saveChoice as an error.
  if (dir.empty()) return "";
  return sysutil::FromPath(sysutil::ToPath(dir) / "ai_choice.json");
}

AIChoice loadAIChoice() {
  const std::string path = aiChoicePath();
  if (path.empty()) return {};
  // Reads at most 1 MiB (1 << 20 bytes).
  auto text = sysutil::ReadWhole(path, std::int64_t{1} << 20);
  if (!text) return {};
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return {};
  return {memberText(*doc, "provider"), memberText(*doc, "model"),
          memberText(*doc, "recipe_provider"), memberText(*doc, "recipe_model")};
}

bool SaveAIChoice(std::string_view provider, std::string_view model, std::string* err) {
  // Loads the file first so the recipe pair is kept while the main pair is replaced.
  AIChoice c = loadAIChoice();
  c.provider = std::string(provider);
  c.model = std::string(model);
  return saveChoice(c, err);
}

bool SaveRecipeAIChoice(std::string_view provider, std::string_view model, std::string* err) {
  // Loads the file first so the main pair is kept while the recipe pair is replaced.
  AIChoice c = loadAIChoice();
  c.recipe_provider = std::string(provider);
  c.recipe_model = std::string(model);
  return saveChoice(c, err);
}

ProviderModel SavedAIChoice() {
  const AIChoice c = loadAIChoice();
  return {c.provider, c.model};
}

ProviderModel SavedRecipeAIChoice() {
  const AIChoice c = loadAIChoice();
  return {c.recipe_provider, c.recipe_model};
}

}  // namespace korvo::ai
