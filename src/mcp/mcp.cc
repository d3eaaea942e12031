// The MCP server's messages, tools and request handling.
#include "mcp/mcp.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "authoring/drop_sheet.h"
#include "authoring/recipe_help.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "mcp/mcp_runs.h"
#include "recipes/korvos.h"
#include "recipes/runlog.h"
#include "runtime/poe.h"
#include "runtime/repairlog.h"
#include "runtime/runner.h"
#include "schema/workflow.h"
#include "sysutil/files.h"
#include "workspace/workspace.h"

namespace korvo::mcp {
namespace {

using nlohmann::json;

// Sent as the server's name in the initialize result.
constexpr const char* kServerName = "Korvo-Tamsil (Quen Engine)";

// Sent as the instructions in the initialize result.
constexpr const char* kInstructions =
    "Quen Engine runs recipes: short, readable lists of steps that act on this person's PC and give the same result every time.\n"
    "When to use it: for jobs the person may want again (write the recipe, keep it with save_recipe, then repeat it with run_saved_recipe); for jobs that should run on a schedule while the Quen Engine app is open; and for the person's private documents: keep the private part on this PC with an ai_call step whose target is \"local\", send an online model only cleaned text, and show the person what will be sent.\n"
    "How: start with list_recipes (the job may already exist). Read recipe_help once before writing your first recipe. Never invent web addresses or file paths. Check every new recipe with validate_recipe. Pass quiet=true to run_recipe for a short reply. Afterwards tell the person what was saved and where.";

// The description of the run_recipe tool, as listed by tools/list.
constexpr const char* kRunRecipeDescription =
    "Executes a deterministic Korvo-Tamsil (Quen Engine) workflow recipe on this PC and replies with the result. "
    "Recipe format: {\"workflow_id\": \"short_name\", \"description\": \"...\", \"tasks\": [...]}. Each task has the fields "
    "id, trigger (\"manual\", \"after:<prev_task_id>\" or \"event:prev_success\"), "
    "action_type (one of file_op, http_request, run_script, notify, ai_call, transform, browser_op, gui_op, human_checkpoint, invoke_recipe), "
    "target, payload (the step's options), auth (the name of a saved credential) and output {store_as, pass_to_next, log}; "
    "next chains a task to the one that follows. Call recipe_help for every option. "
    "Human checkpoints, CAPTCHAs and sign-ins: when a step needs the person, the reply comes back at once, starting with \"PAUSED\", with a run id and what the person must do. "
    "Tell the person; they finish it in the browser and click Done in the Quen Engine dashboard. Keep talking with them; do not run the recipe again and do not invent a workaround. "
    "Check how it went with recipe_status.";

// The helpers from here down build the JSON Schema fragments that ToolList gives each tool as its
// inputSchema.
json stringProp(const char* description) {
  return json{{"type", "string"}, {"description", description}};
}
json boolProp(const char* description) {
  return json{{"type", "boolean"}, {"description", description}};
}

json schemaOf(json properties, const std::vector<std::string>& required) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}};
  // A tool with no required fields gets no "required" member at all, rather than an empty array.
  if (!required.empty()) s["required"] = required;
  return s;
}

json tool(const char* name, std::string_view description, json schema) {
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// ---- Tool arguments ----

struct mcpRecipeArgs {
  // One struct serves every tool; each tool reads only the members it uses, and the others keep
  // their defaults.
  std::string recipe_json;
  std::string name;
  // Starts as an empty object so fillBlanks always gets an object, even when the client sent no
  // inputs.
  json inputs = json::object();
  bool details = false;
  bool quiet = false;
  bool replace = false;
  std::string folder;
  std::vector<std::string> columns;
  std::string kind;
  std::string sheet;
  std::string run_id;
};

std::string kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a true/false value";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    // Every other type falls here, which covers all the number kinds.
    default:
      return "a number";
  }
}

// A JSON null leaves the member at its zero value, as for an absent one.
std::expected<mcpRecipeArgs, std::string> readArgs(const json& a) {
  // Arguments must be an object; for example an array gives "the arguments must be an object, not
  // an array".
  if (!a.is_object()) return std::unexpected("the arguments must be an object, not " + kindName(a));
  mcpRecipeArgs out;
  // Reads one string member: absent or null leaves the default, any other non-string fails with a
  // message naming the key and its kind.
  auto text = [&](const char* key, std::string& into) -> Status {
    const json* v = base::FindMember(a, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string())
      return Fail(base::Sprintf("%s must be a string, not %s", key, kindName(*v)));
    into = v->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& into) -> Status {
    const json* v = base::FindMember(a, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_boolean()) {
      return Fail(base::Sprintf("%s must be true or false, not %s", key, kindName(*v)));
    }
    into = v->get<bool>();
    return {};
  };
  // Members are read in this fixed order and the first wrong one ends the read, so when several
  // are wrong only the first is reported.
  for (auto [key, into] : {std::pair{"recipe_json", &out.recipe_json},
                           {"name", &out.name},
                           {"folder", &out.folder},
                           {"kind", &out.kind},
                           {"sheet", &out.sheet},
                           {"run_id", &out.run_id}}) {
    if (auto st = text(key, *into); !st) return std::unexpected(st.error());
  }
  for (auto [key, into] :
       {std::pair{"details", &out.details}, {"quiet", &out.quiet}, {"replace", &out.replace}}) {
    if (auto st = flag(key, *into); !st) return std::unexpected(st.error());
  }
  // inputs is copied whole; its values are not checked here.
  if (const json* v = base::FindMember(a, "inputs"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) {
      return std::unexpected(base::Sprintf("inputs must be an object, not %s", kindName(*v)));
    }
    out.inputs = *v;
  }
  if (const json* v = base::FindMember(a, "columns"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) {
      return std::unexpected(
          base::Sprintf("columns must be an array of strings, not %s", kindName(*v)));
    }
    // One element that is not a string rejects the whole columns list.
    for (const json& c : *v) {
      if (!c.is_string()) {
        return std::unexpected(
            base::Sprintf("columns must be an array of strings, not hold %s", kindName(c)));
      }
      out.columns.push_back(c.get<std::string>());
    }
  }
  return out;
}

// ---- Tool results ----

json toolResult(std::string text, bool is_error) {
  // Tool results carry one text item; isError is present only when true, so a success has no
  // isError member.
  json r = {{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
  if (is_error) r["isError"] = true;
  return r;
}

// Every tool that starts or looks up a run goes through this, so a run started by run_recipe is
// found again by recipe_status in the same table.
RunTable& tableOf(const Server& s) { return s.runs != nullptr ? *s.runs : Runs(); }

// Checks a recipe in three steps: parse, Prepare, then each task's action type; the first failure
// becomes an error result, and nothing is run.
json validateRecipe(const mcpRecipeArgs& a) {
  auto wf = schema::ParseWorkflow(a.recipe_json);
  if (!wf) return toolResult(base::Sprintf("Invalid JSON: %v", wf.error()), true);
  if (auto st = wf->Prepare(); !st) {
    // Repairs made before Prepare failed are logged together with the failure.
    runtime::LogRepairs(wf->workflow_id, wf->Healed, st.error());
    return toolResult(base::Sprintf("Validation failed: %v", st.error()), true);
  }
  for (const schema::Task& t : wf->tasks) {
    if (auto st = schema::ValidateActionType(t.action_type); !st) {
      return toolResult(base::Sprintf("Task %q has invalid action type: %v", t.id, st.error()),
                        true);
    }
  }
  // When Prepare repaired the recipe, the reply lists the repairs and includes the repaired recipe
  // written back out, since that version is what would run.
  if (!wf->Healed.empty()) {
    runtime::LogRepairs(wf->workflow_id, wf->Healed, "");
    return toolResult(
        base::Sprintf(
            "✓ Valid after %d repair(s): %s.\nUse this repaired version (it is what will run):\n%s",
            wf->Healed.size(), base::Join(wf->Healed, "; "), schema::WriteWorkflow(*wf)),
        false);
  }
  return toolResult(
      base::Sprintf("✓ Recipe %q is valid (%d tasks)", wf->workflow_id, wf->tasks.size()), false);
}

// A finished run's reply: the short summary, or every step's output.
json finishedReply(const mcpRun& run, bool short_form, bool repairs_first) {
  // A run without a result ended before producing one, so only its error text is shown.
  if (!run.result) return toolResult(base::Sprintf("Execution error: %v", run.error), true);
  const runtime::RunResult& r = *run.result;
  // A failed run is still an ordinary tool result, marked isError, not a JSON-RPC error.
  if (short_form) return toolResult(runSummary(run), !r.success);
  std::string text;
  // Only run_recipe asks for this; it lists what was fixed before the step output.
  if (repairs_first && !r.repaired.empty()) {
    text = "Fixed before running: " + base::Join(r.repaired, "; ") + ".\n";
  }
  text += runtime::WriteRunResult(r, 2);
  return toolResult(std::move(text), !r.success);
}

// The proof of execution around an AI client's run: the recorder starts before the run, and
// after a run that ended without an error the receipt is written when proof is switched on.
CompletionFunc proofAndLog(std::string recipe) {
  // Built before the run starts, so the recorder is already running when runOrPause begins.
  const std::string proof_dir = workspace::ProofDir();
  const std::string video = proof_dir + "/proof_of_execution.mp4";
  // Held by a shared_ptr that the returned callback captures, so the recorder lives as long as the
  // callback.
  auto recorder = std::make_shared<runtime::POERecorder>();
  if (recorder->Enabled()) {
    (void)sysutil::MakeDirsWithMode(proof_dir, 0755);
    if (auto st = recorder->Start(video); !st) base::Log(st.error());
  }
  // The run's duration is measured on the steady clock from this moment, while the receipt's id
  // and time use the wall clock.
  const auto started = std::chrono::steady_clock::now();
  return [recipe = std::move(recipe), recorder, proof_dir, video, started](const mcpRun& run) {
    // A run with no result is neither recorded nor given a receipt.
    if (!run.result) return;
    recipes::recordRun("ai", recipe, *run.result);
    // The run is recorded in the run log whether or not proof is switched on; only the receipt
    // depends on it.
    if (!runtime::RecordProofEnabled()) return;
    using namespace std::chrono;
    const auto now = system_clock::now();
    // For example a run that finished at wall-clock second 1700000000 gets the receipt id
    // "poe-1700000000".
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - started).count();
    (void)runtime::GenerateReceipt(
        proof_dir + "/audit_receipt.json",
        "poe-" + std::to_string(duration_cast<seconds>(now.time_since_epoch()).count()),
        "Claude Desktop (Stdio MCP)", base::RFC3339Local(now), ms,
        runtime::AuditRecords(*run.result, recipe), video);
  };
}

json runRecipe(const Server& s, const mcpRecipeArgs& a) {
  // proofAndLog is evaluated as an argument, so its recorder starts before runOrPause is entered.
  auto started =
      tableOf(s).runOrPause(s.runner, "this recipe", a.recipe_json, proofAndLog(a.recipe_json));
  // A paused run returns at once with the pause reply, which is not an error; recipe_status
  // follows it later.
  if (started.paused) return toolResult(pausedReply(*started.run), false);
  // The finished run is read back from the table by id rather than used directly from the start
  // result.
  std::optional<mcpRun> run = tableOf(s).Snapshot(started.run->id);
  if (!run) return toolResult("Execution error: the run went missing", true);
  if (!run->result) return toolResult(base::Sprintf("Execution error: %v", run->error), true);
  // quiet picks the short summary, and the full form lists repairs first.
  return finishedReply(*run, a.quiet, true);
}

// Saves a recipe and replies with the name it was saved under plus any blanks it holds.
json saveRecipe(const Server& s, const mcpRecipeArgs& a) {
  auto saved = recipes::saveKorvo(a.name, a.recipe_json, a.replace, s.recipes_dir);
  if (!saved) return toolResult("Not saved: " + saved.error(), true);
  std::string stem = std::filesystem::path(*saved).filename().string();
  // The reply uses the file name without ".json": a saved path ending in "bills.json" is shown as
  // "bills".
  if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
  std::string text = "Saved as " + stem + ". Run it with run_saved_recipe.";
  if (std::vector<std::string> blanks = recipes::blanksIn(a.recipe_json); !blanks.empty()) {
    text += " Blanks to fill: " + base::Join(blanks, ", ") + ".";
  }
  return toolResult(std::move(text), false);
}

// A description cut to at most max bytes (never inside a UTF-8 character) with "..." added.
std::string cutDescription(std::string_view d, std::size_t max) {
  // Steps back from max while the byte there is a UTF-8 continuation byte (10xxxxxx), so the cut
  // falls before a whole character; for max 220, if bytes 219 and 220 form one two-byte character,
  // end goes to 219 and 219 bytes are kept.
  if (d.size() <= max) return std::string(d);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(d[end]) & 0xC0) == 0x80) --end;
  return std::string(d.substr(0, end)) + "...";
}

// Lists every saved recipe with its folder, a description cut to 220 bytes, its blanks, what it
// needs and how it runs by itself when that is set.
json listRecipes(const Server& s) {
  std::vector<recipes::korvoInfo> all = recipes::listKorvos(s.recipes_dir);
  if (all.empty())
    return toolResult("No recipes are saved yet. Write one and keep it with save_recipe.", false);
  std::string text =
      base::Sprintf("%d saved recipes. Run one with run_saved_recipe.\n", all.size());
  for (const recipes::korvoInfo& k : all) {
    text += base::Sprintf("\n- %s  [%s]", k.name, k.folder);
    if (std::string_view d = base::TrimSpace(k.description); !d.empty()) {
      text += "\n    " + cutDescription(d, 220);
    }
    if (!k.blanks.empty()) text += "\n    blanks: " + base::Join(k.blanks, ", ");
    text += "\n    needs: " + k.needs;
    if (!k.runs_by_itself.empty()) {
      text += base::Sprintf("\n    runs by itself: %s (while the app is open)", k.runs_by_itself);
    }
  }
  return toolResult(std::move(text), false);
}

// Loads a saved recipe by name, fills its blanks from inputs, and runs it; any blank left unfilled
// stops it before running.
json runSavedRecipe(const Server& s, const mcpRecipeArgs& a) {
  auto loaded = recipes::loadKorvo(a.name, s.recipes_dir);
  if (!loaded) return toolResult(loaded.error(), true);
  recipes::FilledBlanks filled = recipes::fillBlanks(loaded->bytes, a.inputs);
  const std::string& name = loaded->info.name;
  // The error names every unfilled blank and uses the first as its example, e.g. {"url": "..."}.
  if (!filled.unfilled.empty()) {
    return toolResult(
        base::Sprintf(
            "%s needs these blanks filled in: %s. Pass them as inputs, for example {\"%s\": \"...\"}.",
            name, base::Join(filled.unfilled, ", "), filled.unfilled.front()),
        true);
  }
  // Saved runs are only recorded in the run log; unlike run_recipe there is no proof recording or
  // receipt.
  CompletionFunc log = [recipe = filled.bytes](const mcpRun& run) {
    if (run.result) recipes::recordRun("ai", recipe, *run.result);
  };
  auto started = tableOf(s).runOrPause(s.runner, name, filled.bytes, std::move(log));
  if (started.paused) return toolResult(pausedReply(*started.run), false);
  std::optional<mcpRun> run = tableOf(s).Snapshot(started.run->id);
  if (!run)
    return toolResult(base::Sprintf("%s could not start: the run went missing", name), true);
  if (!run->result) {
    return toolResult(base::Sprintf("%s could not start: %v", name, run->error), true);
  }
  // The short summary unless details is true, and repairs are not listed first.
  return finishedReply(*run, !a.details, false);
}

// Builds a drop-folder recipe, claims its folder name, then saves it; each step stops the setup
// with a "Not set up: " error when it fails.
json makeDropFolder(const Server& s, const mcpRecipeArgs& a) {
  auto made = authoring::dropSheetKorvo(a.folder, a.columns, a.kind, a.sheet, false);
  if (!made) return toolResult("Not set up: " + made.error(), true);
  if (auto st = authoring::claimDropFolderName(made->workflow_id, made->folder, s.recipes_dir);
      !st) {
    return toolResult("Not set up: " + st.error(), true);
  }
  // Saved only after the name was claimed, with replace set, so it overwrites any recipe saved
  // under the same workflow id.
  auto saved =
      recipes::saveKorvo(made->workflow_id, base::WriteJSON(made->recipe), true, s.recipes_dir);
  if (!saved) return toolResult("Not set up: " + saved.error(), true);
  return toolResult(
      base::Sprintf(
          "Drop folder ready as %s. New files in %s go into %s on the Desktop and then move to Done. It works while the Quen Engine app is open.",
          made->workflow_id, made->folder, made->sheet),
      false);
}

// Only called after knownTool has accepted the name, so any name that reaches the end is taken as
// recipe_status.
json callTool(const Server& s, const std::string& name, const mcpRecipeArgs& a) {
  if (name == "recipe_help") return toolResult(std::string(authoring::RecipeHelp()), false);
  if (name == "validate_recipe") return validateRecipe(a);
  if (name == "run_recipe") return runRecipe(s, a);
  if (name == "save_recipe") return saveRecipe(s, a);
  if (name == "list_recipes") return listRecipes(s);
  if (name == "run_saved_recipe") return runSavedRecipe(s, a);
  if (name == "make_drop_folder") return makeDropFolder(s, a);
  // recipe_status
  auto [text, is_error] = tableOf(s).recipeStatus(base::TrimSpace(a.run_id));
  // The run id is trimmed of spaces before the lookup.
  return toolResult(std::move(text), is_error);
}

// Must list the same names callTool handles: a name here with no branch there would be run as
// recipe_status.
bool knownTool(std::string_view name) {
  for (const char* t : {"validate_recipe", "run_recipe", "list_recipes", "run_saved_recipe",
                        "recipe_status", "save_recipe", "make_drop_folder", "recipe_help"}) {
    if (name == t) return true;
  }
  return false;
}

json initializeResult(const json& params) {
  // Starts from the newest version and switches to the client's own when it is listed; a client
  // asking for "2025-03-26" is answered with "2025-03-26".
  std::string version = kProtocolVersions[std::size(kProtocolVersions) - 1];
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
      for (const char* v : kProtocolVersions) {
        if (*it == v) version = v;
      }
    }
  }
  return json{{"protocolVersion", version},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", kServerName}, {"version", "2.0.0"}}},
              {"instructions", kInstructions}};
}

// Builds a JSON-RPC error reply; data is left unset.
jsonRPCResponse errorResponse(const json& id, int code, std::string message) {
  jsonRPCResponse r;
  r.id = id;
  r.error = jsonRPCError{.code = code, .message = std::move(message)};
  return r;
}

jsonRPCResponse resultResponse(const json& id, json result) {
  jsonRPCResponse r;
  r.id = id;
  r.result = std::move(result);
  return r;
}

// Handles a request (with an id); nullopt for "no reply".
std::optional<jsonRPCResponse> answer(const jsonRPCRequest& req, const Server& s) {
  // Replies need an id; when the request has none it becomes JSON null, though only
  // notifications/initialized can get this far without one and it returns no reply.
  const json id = req.id.value_or(json());
  const std::string& m = req.method;
  // Checked before the id check, so this notification is logged even though it has no id.
  if (m == "notifications/initialized") {
    base::Log("MCP Client initialized.");
    return std::nullopt;
  }
  // Every other message without an id gets no reply, even one whose method is unknown.
  if (!req.id) return std::nullopt;  // other notifications need nothing from us
  if (m == "initialize") return resultResponse(id, initializeResult(req.params));
  if (m == "ping") return resultResponse(id, json::object());
  if (m == "tools/list") return resultResponse(id, json{{"tools", ToolList()}});
  // -32601 for any method other than the four handled here.
  if (m != "tools/call") return errorResponse(id, -32601, "Method not found: " + m);

  // tools/call params must be an object holding a string name, else -32602.
  const json& p = req.params;
  if (!p.is_object()) {
    return errorResponse(
        id, -32602,
        "Invalid params: the params must be an object with name and arguments, not " + kindName(p));
  }
  const json* name = base::FindMember(p, "name");
  if (name == nullptr || !name->is_string()) {
    return errorResponse(id, -32602,
                         name == nullptr
                             ? std::string("Invalid params: name is missing")
                             : "Invalid params: name must be a string, not " + kindName(*name));
  }
  // Clients leave "arguments" out for tools that take none; null means the same.
  const json* raw = base::FindMember(p, "arguments");
  // Arguments are checked before the tool name, so bad arguments get -32602 even when the tool is
  // unknown.
  auto args = readArgs(raw == nullptr || raw->is_null() ? json::object() : *raw);
  if (!args) return errorResponse(id, -32602, "Invalid arguments: " + args.error());
  const std::string tool_name = name->get<std::string>();
  // An unknown tool name is answered as an unknown method, -32601.
  if (!knownTool(tool_name))
    return errorResponse(id, -32601, "Method not found: tool " + tool_name);
  // Failures inside a tool come back in a normal result with isError set, not as a JSON-RPC error.
  return resultResponse(id, callTool(s, tool_name, *args));
}

}  // namespace

// jsonrpc and method are optional here: an absent or null one stays empty, and only a wrong kind
// is rejected.
std::expected<jsonRPCRequest, std::string> ParseRequest(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return std::unexpected(
        v->is_array()
            ? std::string(
                  "batches of messages are not supported; send one JSON-RPC object per message")
            : "a JSON-RPC message must be an object, not " + kindName(*v));
  }
  jsonRPCRequest req;
  for (auto [key, into] : {std::pair{"jsonrpc", &req.jsonrpc}, {"method", &req.method}}) {
    const json* m = base::FindMember(*v, key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string())
      return std::unexpected(base::Sprintf("%s must be a string, not %s", key, kindName(*m)));
    *into = m->get<std::string>();
  }
  // params is kept whatever its kind; answer checks it only for tools/call.
  if (const json* p = base::FindMember(*v, "params"); p != nullptr) req.params = *p;
  // id is stored whenever the key is present, even as null, so a request with "id": null is
  // answered rather than treated as a notification.
  if (auto it = v->find("id"); it != v->end()) req.id = *it;
  return req;
}

// True for an object with "result" or "error" and no "method"; the method check keeps a request
// that also has those keys from counting as a response.
bool IsResponse(const nlohmann::json& message) {
  return message.is_object() && !message.contains("method") &&
         (message.contains("result") || message.contains("error"));
}

// Members are written in a fixed order; result, error and the error's data each appear only when
// set, while id is always written, null when unknown.
std::string WriteResponse(const jsonRPCResponse& r) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String(r.jsonrpc);
  if (r.result) {
    w.Key("result");
    w.Value(*r.result);
  }
  if (r.error) {
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(r.error->code);
    w.Key("message");
    w.String(r.error->message);
    if (r.error->data) {
      w.Key("data");
      w.Value(*r.error->data);
    }
    w.EndObject();
  }
  w.Key("id");
  w.Value(r.id);
  w.EndObject();
  return w.Take();
}

// The id is null because the message could not be read far enough to find one.
jsonRPCResponse ParseErrorResponse(std::string_view reason) {
  return errorResponse(json(), -32700, "Parse error: " + std::string(reason));
}

// The tools appear in tools/list in this order; the names each schemaOf marks required are the
// arguments a client must send.
nlohmann::json ToolList() {
  return json::array({
      tool(
          "validate_recipe",
          "Validates the schema, syntax, and task structure of a Korvo-Tamsil (Quen Engine) JSON workflow recipe without executing any tasks.",
          schemaOf({{"recipe_json",
                     stringProp("The full JSON string of the workflow recipe to validate.")}},
                   {"recipe_json"})),
      tool(
          "run_recipe", kRunRecipeDescription,
          schemaOf(
              {{"recipe_json",
                stringProp("The full JSON string of the workflow recipe to execute.")},
               {"quiet",
                boolProp(
                    "true = reply with a short summary (worked or not, time, files saved, last answer) instead of every step's full output.")}},
              {"recipe_json"})),
      tool(
          "list_recipes",
          "Lists the recipes (saved step-by-step jobs) on this PC: name, what each does, the blanks it takes, what it needs, and whether it runs by itself. Call this before writing a new one: the job may already exist.",
          schemaOf(json::object(), {})),
      tool(
          "run_saved_recipe",
          "Runs a saved recipe by name. This is the cheap way to repeat a job: no need to send the whole thing again. Fill its blanks with inputs, e.g. {\"url\": \"https://...\"}. Replies with a short summary unless details is true.",
          schemaOf(
              {{"name", stringProp("The recipe's name as shown by list_recipes.")},
               {"inputs",
                {{"type", "object"}, {"description", "Values for the recipe's blanks, by name."}}},
               {"details", boolProp("true = include every step's full output.")}},
              {"name"})),
      tool(
          "recipe_status",
          "How a recipe run is going: still running, paused waiting for the person (and what they must do), or finished (short summary). Use the run id from a reply that said PAUSED. Short and cheap; call it after the person says they are done, not in a fast loop.",
          schemaOf({{"run_id", stringProp("The run id from the PAUSED reply, e.g. run3.")}},
                   {"run_id"})),
      tool(
          "save_recipe",
          "Saves a recipe under a name so it can be run again later with run_saved_recipe. Write {{input.NAME}} wherever a value should be filled in at run time. Checked before saving; nothing is run.",
          schemaOf({{"name", stringProp("Short name, letters, numbers and underscores.")},
                    {"recipe_json", stringProp("The full recipe as a JSON string.")},
                    {"replace",
                     boolProp("true = overwrite a recipe you saved earlier under this name.")}},
                   {"name", "recipe_json"})),
      tool(
          "make_drop_folder",
          "Sets up a drop folder that turns documents into a spreadsheet, with no recipe to write: every new file in the folder is read, the AI on this PC picks out the columns you name, one row per file goes into a spreadsheet on the Desktop (an Excel .xlsx workbook, or a .csv file when the sheet name ends in .csv; no duplicates, dates in one format), and the file moves to a Done subfolder (Needs a look if it failed). Files already in the folder are handled too. Runs while the Quen Engine app is open.",
          schemaOf(
              {{"folder", stringProp("Full path of an existing folder.")},
               {"columns",
                {{"type", "array"},
                 {"items", {{"type", "string"}}},
                 {"description",
                  "Column names, e.g. [\"Vendor\",\"Invoice number\",\"Date\",\"Total\"]. The first two identify a row for the duplicate check."}}},
               {"kind",
                stringProp(
                    "What the documents are, e.g. \"bill or invoice\", \"receipt\", \"resume\". Others get no row.")},
               {"sheet", stringProp("Spreadsheet name, e.g. \"bills\".")}},
              {"folder", "columns"})),
      tool(
          "recipe_help",
          "Explains how to write a korvo: every kind of step, its options, the placeholders, and an example. Read this once before writing your first one.",
          schemaOf(json::object(), {})),
  });
}

// The one place answer is called, so every transport gets the same replies and exception handling.
void handleRequest(const jsonRPCRequest& req, const Server& server, const ReplyFunc& reply) {
  std::optional<jsonRPCResponse> out;
  try {
    out = answer(req, server);
  } catch (const std::exception& e) {
    base::Log(std::string("korvo/mcp: ") + req.method + ": " + e.what());
    if (req.id) out = errorResponse(*req.id, -32603, std::string("Internal error: ") + e.what());
  } catch (...) {
    base::Log("korvo/mcp: " + req.method + ": unknown exception");
    if (req.id) out = errorResponse(*req.id, -32603, "Internal error");
  }
  // reply is called once at most, and not at all for notifications.
  if (out) reply(*out);
}

}  // namespace korvo::mcp
