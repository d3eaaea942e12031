// The five operations of the Mirel runner, a separate program on this PC (or on the local AI
// host) that runs model files and serves them over HTTP. Each has its own time limit and reads
// at most a fixed amount of the answer; when Mirel's own sign-in is on, the Mirel key of the
// settings is sent as a bearer key on every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace korvo::ai {

class OpenAICompatibleEngine;

// What to tell the person when Mirel asks for a password.
inline constexpr const char* kMirelSignInSentence =
    "Mirel is asking for a password. Add Mirel's key (korvo secrets set mirel_key, or KORVO_MIREL_KEY) so Quen Engine can sign in, then try again.";

// "http://" + the local AI host + ":8990".
std::string MirelBaseURL();

struct MirelModel {
  std::string Name;
  std::string Path;
  std::int64_t SizeBytes = 0;
  std::string Label;
};

struct MirelList {
  int status = 0;  // the answer's status; 401 and 403 mean Mirel's sign-in is on
  std::vector<MirelModel> models;
};

// GET /models/list (3 s, at most 4 MiB). An error when Mirel cannot be reached or the answer
// cannot be read; a status other than 200 gives the list with that status and no models.
[[nodiscard]] std::expected<MirelList, std::string> mirelListModels(const Context& ctx);

// GET /engine/status (limit given: 3 s, or 2 s for the quick checks; at most 1 MiB): the object.
[[nodiscard]] std::expected<nlohmann::json, std::string> mirelEngineStatus(
    const Context& ctx, std::chrono::milliseconds limit);

// POST /models/load {"model_path"} (300 s, at most 1 MiB). A refused load gives the answer's
// "error" text, or "Mirel could not load that model."; a lost connection gives "Mirel stopped
// answering while loading the model.".
[[nodiscard]] Status mirelLoadModel(const Context& ctx, const std::string& model_path);

// POST /models/unload {} (45 s, at most 1 MiB). 200, 404 and 405 count as done, and so does a
// Mirel that cannot be reached; any other status gives its "error" or "Mirel could not free the
// loaded model.".
[[nodiscard]] Status mirelUnloadModel(const Context& ctx);

// The chat engine of the runner: base + "/v1" with the model "local" and the Mirel key.
std::shared_ptr<OpenAICompatibleEngine> mirelChatEngine(const std::string& base_v1);

}  // namespace korvo::ai
