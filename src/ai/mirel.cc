// The Mirel runner's operations over the guarded HTTP client.
#include "ai/mirel.h"

#include <chrono>

#include "ai/engine.h"
#include "ai/settings.h"
#include "base/json.h"
#include "base/text.h"

namespace korvo::ai {
namespace {

using std::chrono::seconds;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// The URL is the runner root from the settings plus path. Content-Type is added only with a body.
// The bearer key is read fresh from the settings and sent only when non-empty.
netguard::Request mirelRequest(std::string method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
  netguard::Request req{.method = std::move(method), .url = MirelBaseURL() + path};
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  }
  if (const std::string key = Settings().Get().mirel_key; !key.empty()) {
    req.headers.push_back({"Authorization", "Bearer " + key});
  }
  return req;
}

// Builds a new client per call with its own time limit and response-size cap. Transport errors get
// a "mirel: " prefix, while any HTTP status comes back as a response for the caller to judge.
std::expected<netguard::Response, std::string> send(const Context& ctx,
                                                    std::chrono::milliseconds limit,
                                                    std::size_t max_bytes,
                                                    const netguard::Request& req) {
  auto resp = netguard::NewHTTPClient(limit).WithBodyLimit(max_bytes).Do(ctx, req);
  if (!resp) return std::unexpected("mirel: " + resp.error().text);
  return std::move(*resp);
}

// The answer's "error" text, or fallback.
std::string errorText(const std::string& body, const char* fallback) {
  // A blank or whitespace-only error string also gives the fallback.
  auto doc = base::ParseJSON(body);
  if (doc && doc->is_object()) {
    auto e = doc->find("error");
    if (e != doc->end() && e->is_string() && !base::TrimSpace(e->get<std::string>()).empty()) {
      return e->get<std::string>();
    }
  }
  return fallback;
}

std::string stringMember(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string MirelBaseURL() { return LocalServerRoot(Settings().Get().mirel_port); }

// Allows 3 s and 4 MiB. A non-200 status is not an error: the list comes back empty with that
// status, so callers can tell an answering runner from an unreachable one. Non-object entries are
// skipped, missing strings are empty, and a float size is cut to an integer.
std::expected<MirelList, std::string> mirelListModels(const Context& ctx) {
  auto resp = send(ctx, seconds(3), 4 * kMiB, mirelRequest("GET", "/models/list"));
  if (!resp) return std::unexpected(resp.error());
  MirelList list{.status = resp->status};
  if (resp->status != 200) return list;
  auto doc = base::ParseJSON(resp->body);
  if (!doc || !doc->is_object()) {
    return std::unexpected("mirel: the model list is not a JSON object");
  }
  auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return list;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    MirelModel mm{.Name = stringMember(m, "name"),
                  .Path = stringMember(m, "path"),
                  .Label = stringMember(m, "label")};
    if (auto s = m.find("size_bytes"); s != m.end() && s->is_number()) {
      mm.SizeBytes = s->is_number_integer() ? s->get<std::int64_t>()
                                            : static_cast<std::int64_t>(s->get<double>());
    }
    list.models.push_back(std::move(mm));
  }
  return list;
}

std::expected<nlohmann::json, std::string> mirelEngineStatus(const Context& ctx,
                                                             std::chrono::milliseconds limit) {
  // Allows the caller's limit and 1 MiB, and unlike the list, treats any non-200 status as an
  // error.
  auto resp = send(ctx, limit, kMiB, mirelRequest("GET", "/engine/status"));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return std::unexpected("mirel: the engine status answered " + std::to_string(resp->status));
  }
  auto doc = base::ParseJSON(resp->body);
  if (!doc || !doc->is_object()) {
    return std::unexpected("mirel: the engine status is not a JSON object");
  }
  return std::move(*doc);
}

// Allows 300 s. Any transport failure, a timeout included, becomes one fixed sentence without the
// client's detail.
Status mirelLoadModel(const Context& ctx, const std::string& model_path) {
  const std::string body = base::WriteJSON(nlohmann::json{{"model_path", model_path}});
  auto resp = send(ctx, seconds(300), kMiB, mirelRequest("POST", "/models/load", body));
  if (!resp) return std::unexpected("Mirel stopped answering while loading the model.");
  if (resp->status == 200) return {};
  return std::unexpected(errorText(resp->body, "Mirel could not load that model."));
}

// A transport failure, 404 or 405 all count as success, so a runner that is down or lacks the
// unload route does not stop the caller. Other statuses report the runner's error text.
Status mirelUnloadModel(const Context& ctx) {
  auto resp = send(ctx, seconds(45), kMiB, mirelRequest("POST", "/models/unload", "{}"));
  if (!resp) return {};
  if (resp->status == 200 || resp->status == 404 || resp->status == 405) return {};
  return std::unexpected(errorText(resp->body, "Mirel could not free the loaded model."));
}

std::shared_ptr<OpenAICompatibleEngine> mirelChatEngine(const std::string& base_v1) {
  // Uses model "local" and the runner key from the settings, so PredictWithModel refuses plain
  // http to another host when a key is set.
  return NewCustom(base_v1, Settings().Get().mirel_key);
}

}  // namespace korvo::ai
