// The chat-completions client.
#include "ai/engine.h"

#include <atomic>
#include <chrono>

#include "ai/settings.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "netguard/guard.h"
#include "netguard/url.h"

namespace korvo::ai {
namespace {

constexpr std::string_view kStart = "<|im_start|>";
constexpr std::string_view kEnd = "<|im_end|>";
// Defaults the constructor fills in: max tokens when the Config gives 0, temperature when it is
// unset, and the timeout when it is 0 or less.
constexpr int kDefaultMaxTokens = 4096;
constexpr double kDefaultTemperature = 0.7;
constexpr int kDefaultTimeoutSeconds = 120;
// An error answer is quoted in the sentence up to this size: a 30 MiB HTML page helps no one.
constexpr std::size_t kMaxErrorBodyBytes = 4096;

// Process-wide totals, added to by every engine and read by GetUsageStats. They are atomics
// because PredictWithModel may run on several threads at once. They count only answers that had a
// non-empty choices list.
std::atomic<std::int64_t> g_requests{0};
std::atomic<std::int64_t> g_prompt_tokens{0};
std::atomic<std::int64_t> g_completion_tokens{0};

bool isLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = netguard::ParseIP(host);
  return ip && ip->IsLoopback();
}

// Why the key may not go to this address, or "" when it may: over plain http it would cross
// the network readable by anyone on the way, so only this computer gets it that way.
std::string keyProblem(std::string_view base_url) {
  auto u = netguard::ParseURL(base_url);
  if (!u) return "";  // the request fails on the address anyway, before anything is sent
  if (u->scheme != "http" || isLoopbackHost(u->host)) return "";
  return base::Sprintf(
      "ai: the AI key is not sent over plain http to %s, where anyone on the way could read it; use an https:// address for that AI, or an AI server on this PC",
      u->host);
}

// True when the address contains "openrouter.ai" anywhere, or when it equals the configured
// OpenRouter base once trailing slashes are dropped from both, so "x/v1/" matches "x/v1". An empty
// setting never matches by equality.
bool isOpenRouterBase(std::string_view base_url) {
  if (base_url.find("openrouter.ai") != std::string_view::npos) return true;
  const std::string configured = Settings().Get().openrouter_base_url;
  auto trim = [](std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
  };
  return !configured.empty() && trim(base_url) == trim(configured);
}

// Reads one usage count as an integer. A missing or non-numeric member counts 0, and a float such
// as 12.9 is cut to 12 by the cast.
std::int64_t usageNumber(const nlohmann::json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>()
                                 : static_cast<std::int64_t>(it->get<double>());
}

// Serialises the chat-completions body with the messages in their given order. max_tokens is left
// out at 0 and temperature when unset, so the server's own defaults apply. A schema, when given,
// goes in whole as response_format.
std::string requestBody(const std::string& model, const std::vector<ChatMessage>& messages,
                        int max_tokens, std::optional<double> temperature,
                        const nlohmann::json* schema) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("messages");
  w.BeginArray();
  for (const ChatMessage& m : messages) {
    w.BeginObject();
    w.Key("role");
    w.String(m.role);
    w.Key("content");
    w.String(m.content);
    w.EndObject();
  }
  w.EndArray();
  if (max_tokens != 0) {
    w.Key("max_tokens");
    w.Int(max_tokens);
  }
  if (temperature) {
    w.Key("temperature");
    w.Number(*temperature);
  }
  if (schema) {
    w.Key("response_format");
    w.Value(*schema);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

// base_url and model are always written. api_key, max_tokens, temperature and timeout_seconds are
// written only when non-empty, non-zero or set, so an unset field is absent rather than 0 or "".
std::string ConfigJSON(const Config& c) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("base_url");
  w.String(c.BaseURL);
  if (!c.APIKey.empty()) {
    w.Key("api_key");
    w.String(c.APIKey);
  }
  w.Key("model");
  w.String(c.Model);
  if (c.MaxTokens != 0) {
    w.Key("max_tokens");
    w.Int(c.MaxTokens);
  }
  if (c.Temperature) {
    w.Key("temperature");
    w.Number(*c.Temperature);
  }
  if (c.TimeoutSeconds != 0) {
    w.Key("timeout_seconds");
    w.Int(c.TimeoutSeconds);
  }
  w.EndObject();
  return w.Take();
}

// Splits on the start marker. In each piece the first line is the role and the trimmed rest is the
// content, with a closing end marker removed only when it ends the piece. Pieces with no newline,
// an empty role or empty content are dropped. For example, "<|im_start|>system\nBe
// brief<|im_end|>\n<|im_start|>user\nHi<|im_end|>" gives {system, Be brief} and {user, Hi}.
std::vector<ChatMessage> parseChatML(std::string_view prompt) {
  std::vector<ChatMessage> out;
  if (prompt.find(kStart) != std::string_view::npos) {
    for (const std::string& raw : base::Split(prompt, kStart)) {
      std::string_view piece = base::TrimSpace(raw);
      if (piece.empty()) continue;
      if (piece.ends_with(kEnd)) piece.remove_suffix(kEnd.size());
      piece = base::TrimSpace(piece);
      const std::size_t nl = piece.find('\n');
      std::string_view role = base::TrimSpace(piece.substr(0, nl));
      std::string_view content =
          nl == std::string_view::npos ? std::string_view() : base::TrimSpace(piece.substr(nl + 1));
      if (role.empty() || content.empty()) continue;
      out.push_back({std::string(role), std::string(content)});
    }
  }
  // When no marker is present, or every piece was dropped, the untrimmed prompt becomes one user
  // message with any markers still in it.
  if (out.empty()) out.push_back({"user", std::string(prompt)});
  return out;
}

// The timeout is read only here, where it is built into client_, so later changes to config_ do
// not change it. Max tokens and temperature are defaulted inside config_ itself, so requests and
// config() both show the values actually sent.
OpenAICompatibleEngine::OpenAICompatibleEngine(Config config)
    : config_(std::move(config)),
      client_(netguard::NewHTTPClient(std::chrono::seconds(
          config_.TimeoutSeconds > 0 ? config_.TimeoutSeconds : kDefaultTimeoutSeconds))) {
  if (config_.MaxTokens == 0) config_.MaxTokens = kDefaultMaxTokens;
  if (!config_.Temperature) config_.Temperature = kDefaultTemperature;
}

// Builds the whole response_format object once: {type: json_schema, json_schema: {name, schema}}.
// The pointer is replaced rather than changed in place, so a request that already copied the old
// pointer keeps a complete object.
void OpenAICompatibleEngine::RequireSchema(const nlohmann::json& schema) {
  schema_ = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"type", "json_schema"}, {"json_schema", {{"name", "korvo"}, {"schema", schema}}}});
}

std::expected<std::string, std::string> OpenAICompatibleEngine::Predict(const Context& ctx,
                                                                        std::string_view prompt) {
  // A blank model name, so the configured model is used.
  return PredictWithModel(ctx, prompt, "");
}

std::expected<std::string, std::string> OpenAICompatibleEngine::PredictWithModel(
    const Context& ctx, std::string_view prompt, std::string_view model_arg) {
  std::vector<ChatMessage> messages = parseChatML(prompt);
  std::string_view trimmed_model = base::TrimSpace(model_arg);
  // A name of only spaces counts as blank and falls back to config_.Model.
  const std::string model = trimmed_model.empty() ? config_.Model : std::string(trimmed_model);
  bool has_system = false;
  // A system message is put in front only when the prompt gave none. Its text is chosen with the
  // same "korvo" test as IsRecipeModel, applied to the model actually sent, so a per-call model
  // can switch which prompt is used.
  for (const ChatMessage& m : messages) has_system = has_system || m.role == "system";
  if (!has_system) {
    const bool recipe_model = base::ToLower(model).find("korvo") != std::string::npos;
    messages.insert(messages.begin(),
                    {"system", std::string(recipe_model ? kRecipeModelPrompt : kSystemCallPrompt)});
  }
  // Copies the pointer once, so the schema used for this request stays alive to the end even if
  // RequireSchema swaps schema_ meanwhile.
  const std::shared_ptr<const nlohmann::json> schema = schema_;
  netguard::Request req;
  req.method = "POST";
  req.body = requestBody(model, messages, config_.MaxTokens, config_.Temperature, schema.get());
  std::string_view base_url = config_.BaseURL;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  req.url = std::string(base_url) + "/chat/completions";
  // An address with no scheme or host fails here, before anything is sent. The message quotes the
  // configured address, not the joined URL.
  if (auto u = netguard::ParseURL(req.url); !u || u->scheme.empty() || u->host.empty()) {
    return std::unexpected(
        base::Sprintf("ai: build request: invalid AI server address %q", config_.BaseURL));
  }
  req.headers.push_back({"Content-Type", "application/json"});
  if (isOpenRouterBase(config_.BaseURL)) {
    req.headers.push_back({"HTTP-Referer", Settings().Get().product_url});
    req.headers.push_back({"X-Title", "Korvo-Tamsil"});
  }
  // The http check runs only when a key is set, so a keyless engine may use any plain http
  // address. On refusal nothing is sent.
  if (!config_.APIKey.empty()) {
    if (std::string problem = keyProblem(config_.BaseURL); !problem.empty()) {
      return std::unexpected(problem);
    }
    req.headers.push_back({"Authorization", "Bearer " + config_.APIKey});
  }

  // For an Ollama address, ollamaMakeRoom runs before the request. AfterUse then runs
  // ollamaAfterUse on every later return, on error or success. Its references stay valid because
  // config_ and model outlive it.
  const bool ollama = isOllamaBase(config_.BaseURL);
  if (ollama) ollamaMakeRoom(ctx, config_.BaseURL, model);
  struct AfterUse {
    bool on;
    const std::string& base;
    const std::string& model;
    ~AfterUse() {
      if (on) ollamaAfterUse(base, model);
    }
  } after_use{ollama, config_.BaseURL, model};

  // Transport failures, such as connecting, timing out or a cancelled ctx, come back as an error
  // rather than a status.
  auto resp = client_.Do(ctx, req);
  if (!resp) return std::unexpected("ai: http request: " + resp.error().text);
  // A non-2xx status quotes the body, shortened by CutUTF8 to kMaxErrorBodyBytes. "..." is
  // appended only when the result is shorter than the original.
  if (resp->status < 200 || resp->status > 299) {
    std::string body(base::CutUTF8(resp->body, kMaxErrorBodyBytes));
    if (body.size() < resp->body.size()) body += "...";
    return std::unexpected(base::Sprintf("ai: server returned %d: %s", resp->status, body));
  }
  auto parsed = base::ParseJSON(resp->body);
  if (!parsed) return std::unexpected("ai: parse response: " + parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object())
    return std::unexpected("ai: parse response: the answer is not a JSON object");
  // A 2xx answer can still carry an error member. Its text is error.message, or error itself when
  // that is a string, else the member re-serialised, so {"error":{"code":5}} reads "ai: API error:
  // {"code":5}". A null error is ignored.
  if (auto err = doc.find("error"); err != doc.end() && !err->is_null()) {
    std::string message;
    if (err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) message = m->get<std::string>();
    } else if (err->is_string()) {
      message = err->get<std::string>();
    }
    if (message.empty()) message = base::WriteJSON(*err);
    return std::unexpected("ai: API error: " + message);
  }
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) {
    return std::unexpected("ai: no choices in response");
  }
  // Counted only after the choices check has passed. Missing usage members add 0.
  g_requests.fetch_add(1);
  if (auto usage = doc.find("usage"); usage != doc.end() && usage->is_object()) {
    g_prompt_tokens.fetch_add(usageNumber(*usage, "prompt_tokens"));
    g_completion_tokens.fetch_add(usageNumber(*usage, "completion_tokens"));
  }
  // Only the first choice is read. A missing or non-string content gives an empty answer that is
  // still a success.
  const nlohmann::json& first = (*choices)[0];
  std::string content;
  if (first.is_object()) {
    auto msg = first.find("message");
    if (msg != first.end() && msg->is_object()) {
      auto c = msg->find("content");
      if (c != msg->end() && c->is_string()) content = c->get<std::string>();
    }
  }
  return std::string(base::TrimSpace(content));
}

// Zero and unset arguments leave the constructor's defaults in force.
std::shared_ptr<OpenAICompatibleEngine> NewOpenAICompatible(std::string base_url,
                                                            std::string api_key, std::string model,
                                                            int max_tokens,
                                                            std::optional<double> temperature,
                                                            int timeout_seconds) {
  return std::make_shared<OpenAICompatibleEngine>(Config{.BaseURL = std::move(base_url),
                                                         .APIKey = std::move(api_key),
                                                         .Model = std::move(model),
                                                         .MaxTokens = max_tokens,
                                                         .Temperature = temperature,
                                                         .TimeoutSeconds = timeout_seconds});
}

std::shared_ptr<OpenAICompatibleEngine> NewOllama(std::string model) {
  // No key, so the plain-http key check never applies. The base is the local server root at the
  // Ollama port setting plus "/v1".
  return NewOpenAICompatible(LocalServerRoot(Settings().Get().ollama_port) + "/v1", "",
                             std::move(model));
}

std::shared_ptr<OpenAICompatibleEngine> NewLMStudio(std::string model) {
  // An empty model name becomes "local-model".
  if (model.empty()) model = "local-model";
  return NewOpenAICompatible(LocalServerRoot(Settings().Get().lmstudio_port) + "/v1", "",
                             std::move(model));
}

std::shared_ptr<OpenAICompatibleEngine> NewCustom(std::string base_url, std::string key) {
  return NewOpenAICompatible(std::move(base_url), std::move(key), "local");
}

// Each counter is loaded separately, so a request finishing meanwhile can show in one total before
// another. The cost is a flat rate: 500,000 tokens / 1000 × 0.002 = 1.0.
UsageStats GetUsageStats() {
  UsageStats u;
  u.prompt_tokens = g_prompt_tokens.load();
  u.completion_tokens = g_completion_tokens.load();
  u.requests = g_requests.load();
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  u.estimated_cost_usd = static_cast<double>(u.total_tokens) / 1000.0 * 0.002;
  return u;
}

std::string UsageStatsJSON(const UsageStats& u) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("prompt_tokens");
  w.Int(u.prompt_tokens);
  w.Key("completion_tokens");
  w.Int(u.completion_tokens);
  w.Key("total_tokens");
  w.Int(u.total_tokens);
  w.Key("requests");
  w.Int(u.requests);
  w.Key("estimated_cost_usd");
  w.Number(u.estimated_cost_usd);
  w.EndObject();
  return w.Take();
}

}  // namespace korvo::ai
