// One step of a recipe (Task), its output settings and routing, and the fixed vocabulary tables.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::schema {

// A step kind ("file_op", "http_request", ...). Kept as text: recipes may name unknown kinds,
// which the runner reports at dispatch.
using ActionType = std::string;

inline constexpr std::string_view kFileOp = "file_op";
inline constexpr std::string_view kHTTPRequest = "http_request";
inline constexpr std::string_view kAICall = "ai_call";
inline constexpr std::string_view kNotify = "notify";
inline constexpr std::string_view kTransform = "transform";
inline constexpr std::string_view kForEach = "for_each";
inline constexpr std::string_view kRunScript = "run_script";
inline constexpr std::string_view kHumanCheckpoint = "human_checkpoint";
inline constexpr std::string_view kInvokeRecipe = "invoke_recipe";
inline constexpr std::string_view kBrowserOp = "browser_op";
inline constexpr std::string_view kGUIOp = "gui_op";

// The eleven kinds, in the order of the schema export.
inline constexpr std::array<std::string_view, 11> kActionTypes = {
    kFileOp,    kHTTPRequest,     kAICall,       kNotify,    kTransform, kForEach,
    kRunScript, kHumanCheckpoint, kInvokeRecipe, kBrowserOp, kGUIOp};

// What to do with a step's result. Every member is left out on writing when empty or false.
struct Output {
  std::string store_as;
  std::string write_file;
  bool pass_to_next = false;
  bool log = false;

  bool operator==(const Output&) const = default;
};

// Routing after a step: a JSON string (Always) or {"on_success": id, "on_failure": id}.
struct Next {
  std::string Always;
  std::string OnSuccess;
  std::string OnFailure;

  bool Empty() const { return Always.empty() && OnSuccess.empty() && OnFailure.empty(); }
  bool operator==(const Next&) const = default;
};

struct Task {
  std::string id;
  std::string trigger;
  ActionType action_type;
  std::string target;
  nlohmann::json payload;  // an object, or null when the recipe gives none
  std::string auth;
  Output output;
  std::optional<Next> next;
  std::string run_if;
  int retries = 0;
  // The target as the recipe wrote it, kept by the runner when it hands a handler the filled
  // target; empty otherwise. Never read from or written to JSON. The web step uses it to tell
  // whether a placeholder decides the site a saved key is sent to.
  std::string target_as_written;

  bool operator==(const Task&) const = default;
};

// Vocabulary tables; every key is lower-case.
const std::map<std::string, std::string, std::less<>>& StepKindAliases();
const std::map<std::string, std::string, std::less<>>& FileOpAliases();
const std::map<std::string, std::string, std::less<>>& BrowserOpAliases();
bool IsBuiltinPlaceholderName(std::string_view name);
bool IsPlaceholderRoot(std::string_view name);
bool IsAnswerFieldName(std::string_view name);

// The eighteen sign-in service names, in table order.
const std::array<std::string_view, 18>& SignInServices();

// The sign-in page of a service name from the table (lower-case), or nullopt. Each address can be
// replaced through the environment: KORVO_SIGNIN_URL_ and the service name in capitals with blanks
// as underscores (KORVO_SIGNIN_URL_PROTON_MAIL).
std::optional<std::string> SignInPage(std::string_view service);

}  // namespace korvo::schema
