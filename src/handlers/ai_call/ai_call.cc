// The AI step: the prompt fitted to the model, the server chosen, the question asked (several
// times when told), the answers checked, and the usual model failures turned into sentences.
#include "handlers/ai_call/ai_call.h"

#include <algorithm>
#include <cmath>

#include "ai/engine.h"
#include "ai/local.h"
#include "ai/settings.h"
#include "base/chatml.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "handlers/ai_call/answer_checks.h"
#include "handlers/payload.h"

namespace korvo::handlers {
namespace {

// Prompt byte limit used for local targets when the step gives no max_chars.
constexpr std::size_t kLocalPromptLimit = 9000;
// Retries halve the limit only while it is above this: from 9000 they ask with 4500 and then 2250;
// from 2000 one retry asks with 1000 and no more follow.
constexpr std::size_t kSmallestRetryLimit = 1500;
// ask_times is capped at this.
constexpr int kMaxAsks = 5;
constexpr const char* kCutMarker = "\n[... the rest was cut so it fits the AI's memory ...]";

using Answer = std::expected<std::string, std::string>;

// Both parts reach here with ChatML markers stripped by Execute, so neither can close its turn
// early; the string ends in an open assistant turn for the model to continue.
std::string chatML(std::string_view system, std::string_view prompt) {
  return "<|im_start|>system\n" + std::string(system) + "<|im_end|>\n<|im_start|>user\n" +
         std::string(prompt) + "<|im_end|>\n<|im_start|>assistant\n";
}

// The prompt cut to limit bytes at a character boundary, with the marker line; cut counts the
// bytes left out.
std::string cutPrompt(std::string_view prompt, std::size_t limit, std::size_t& cut) {
  // limit counts bytes; the marker is added after the cut, so a cut prompt is longer than limit by
  // the marker's length.
  if (prompt.size() <= limit) {
    cut = 0;
    return std::string(prompt);
  }
  std::string_view kept = base::CutUTF8(prompt, limit);
  cut = prompt.size() - kept.size();
  return std::string(kept) + kCutMarker;
}

// An empty target counts as local here, so a step with no target gets kLocalPromptLimit unless
// max_chars says otherwise.
bool isLocalTarget(std::string_view t) {
  return t.empty() || t == "local" || t == "mirel" || t == "ollama" || t == "lmstudio";
}

// The engine and model one step asks, and what the step reports about them.
struct Route {
  std::string name;  // the resolved target ("" for the default engine without a target)
  std::shared_ptr<ai::AIEngine> engine;
  std::string model;          // "" for the engine's own default
  std::string dropped_model;  // a recipe model the step named and we did not use
  bool own_engine = false;    // built for this step (its temperature may be set)
  std::string error;          // the step fails with this when set
};

std::string engineBase(const ai::AIEngine* e) {
  if (auto* oa = dynamic_cast<const ai::OpenAICompatibleEngine*>(e)) return oa->BaseURL();
  return "";
}

// "local" is first narrowed to a concrete server and recipe-only models are set aside; each known
// name then gets a new engine from the saved settings, with a provider default model when none is
// named, and any other name, empty included, uses the fallback engine.
Route resolveTarget(const Context& ctx, const std::string& target, std::string model,
                    const std::shared_ptr<ai::AIEngine>& fallback) {
  Route r;
  r.name = target;
  if (target == "local") {
    ai::ProviderModel chosen = ai::chosenLocalServer(ctx);
    if (!chosen.provider.empty()) {
      r.name = chosen.provider;
      if (model.empty()) model = chosen.model;
    } else {
      r.name = ai::pickLocalServer(ctx);
    }
    if (r.name == "mirel") {
      if (auto online = ai::mirelIsForwardingOnline(ctx, ai::activeMirelBaseURL())) {
        r.error =
            "ai_call: this step is marked local, but Mirel is set to an online model right now (" +
            *online +
            "). Pick a model file in Mirel, or change the step to an online AI on purpose.";
        return r;
      }
    }
  }
  if (!model.empty() && ai::IsRecipeModel(model)) {
    r.dropped_model = model;
    model.clear();
  }
  const ai::AISettingsValues s = ai::Settings().Get();
  r.own_engine = true;
  if (r.name == "mirel") {
    r.engine = ai::NewCustom(ai::activeMirelBaseURL(), s.mirel_key);
    // A model named by the step is not sent to Mirel.
    r.model.clear();  // Mirel answers with whatever model it has loaded
  } else if (r.name == "ollama") {
    r.model = model.empty() ? "llama3.2:3b" : model;
    r.engine = ai::NewOllama(r.model);
  } else if (r.name == "lmstudio") {
    r.model = model.empty() ? "local-model" : model;
    r.engine = ai::NewLMStudio(r.model);
  } else if (r.name == "gemini") {
    r.model = model.empty() ? "gemini-3.6-flash" : model;
    r.engine = ai::NewOpenAICompatible(s.gemini_base_url, s.gemini_key, r.model);
  } else if (r.name == "openrouter") {
    // The engine's own model is "openrouter/free"; a step model, when given, is passed with each
    // question through plainAsk.
    r.model = model;  // none: OpenRouter's free router, the engine's default
    r.engine = ai::NewOpenAICompatible(s.openrouter_base_url, s.openrouter_key, "openrouter/free");
  } else {
    r.model = model;
    r.own_engine = false;
    r.engine = fallback;
    // A copy of the default client, so a temperature for this step never changes it.
    if (auto* oa = dynamic_cast<const ai::OpenAICompatibleEngine*>(fallback.get())) {
      r.engine = std::make_shared<ai::OpenAICompatibleEngine>(oa->config());
      r.own_engine = true;
    }
  }
  return r;
}

// A named model reaches only a ModelAwareEngine; any other engine answers with its own model.
Answer plainAsk(const Context& ctx, ai::AIEngine& engine, const std::string& model,
                const std::string& question) {
  if (!model.empty()) {
    if (auto* aware = dynamic_cast<ai::ModelAwareEngine*>(&engine)) {
      return aware->PredictWithModel(ctx, question, model);
    }
  }
  return engine.Predict(ctx, question);
}

// Holds references to Execute's context, task id and route, so it must not outlive that call.
struct Asker {
  const Context& ctx;
  const std::string& task_id;
  const Route& route;
  std::vector<std::string> backups;  // OpenRouter, with a named model
  std::string last_model;            // the model last asked, for re-asks
  std::string answered_by;           // a backup that answered

  Answer ask(const std::string& question) {
    last_model = route.model;
    // With a named OpenRouter model, a busy reply moves on to the next backup in order; any other
    // error, or running out of backups, returns the last answer. If the model and the first backup
    // are busy and the second answers, last_model and answered_by name the second.
    if (route.name == "openrouter" && !route.model.empty()) {
      Answer a = plainAsk(ctx, *route.engine, route.model, question);
      for (std::size_t i = 0; !a && ai::busyAI(a.error()) && i < backups.size(); ++i) {
        base::Logf("korvo/ai_call[%s]: %s is busy (%v); asking %s instead", task_id, last_model,
                   a.error(), backups[i]);
        last_model = backups[i];
        a = plainAsk(ctx, *route.engine, last_model, question);
        answered_by = a ? last_model : "";
      }
      return a;
    }
    Answer a = plainAsk(ctx, *route.engine, route.model, question);
    // Without a named model, a blank or safety-verdict answer is asked again up to twice, and the
    // third answer is returned whatever it is.
    if (route.name == "openrouter") {
      for (int again = 0; again < 2 && a && (base::TrimSpace(*a).empty() || IsSafetyVerdict(*a));
           ++again) {
        a = plainAsk(ctx, *route.engine, route.model, question);
      }
    }
    return a;
  }

  // A re-ask goes to the model that last answered, backups included, with no fallback to others.
  Answer reask(const std::string& question) {
    return plainAsk(ctx, *route.engine, last_model, question);
  }
};

Output fail(std::string error, nlohmann::json meta = nullptr) {
  return {.Success = false, .Error = std::move(error), .Meta = std::move(meta)};
}

// Each answer has its whitespace collapsed and is cut to 90 bytes at a character boundary with
// "..." added; all are joined with " / ".
std::string quoteAnswers(const std::vector<std::string>& answers) {
  std::vector<std::string> parts;
  for (const std::string& a : answers) {
    std::string s = base::CollapseSpace(a);
    if (s.size() > 90) s = std::string(base::CutUTF8(s, 90)) + "...";
    parts.push_back("«" + s + "»");
  }
  return base::Join(parts, " / ");
}

}  // namespace

Output AICallHandler::Execute(const Context& ctx, schema::Task task, PipelineContext& pc) {
  if (!Engine) return fail("ai_call: no inference engine configured");
  const nlohmann::json& p = task.payload;
  const std::optional<std::string> raw_prompt = payload::String(p, "prompt");
  if (!raw_prompt || raw_prompt->empty()) return fail("ai_call: payload.prompt is required");

  const std::string source = base::StripChatML(pc.Resolve(*raw_prompt));
  const std::string target = base::ToLower(base::TrimSpace(pc.Resolve(task.target)));

  // max_chars is truncated and capped at 1e15, so 2500.7 gives 2500; zero or a negative value
  // means no limit, even for a local target.
  std::size_t limit = 0;  // 0: no limit
  if (auto mc = payload::Number(p, "max_chars")) {
    const double whole = std::trunc(*mc);
    limit = whole > 0 ? static_cast<std::size_t>(std::min(whole, 1e15)) : 0;
  } else if (isLocalTarget(target)) {
    limit = kLocalPromptLimit;
  }
  std::string base_prompt = source;  // compacted when that was needed
  std::size_t cut = 0;
  std::string prompt = source;
  // Compaction runs only when the text is over the limit, and base_prompt keeps the compacted text
  // whole so that retries can cut it shorter.
  if (limit > 0 && source.size() > limit) {
    base_prompt = compactData(source);
    prompt = cutPrompt(base_prompt, limit, cut);
  }

  std::string system = base::StripChatML(pc.Resolve(payload::String(p, "system").value_or("")));
  // Without a system text, the default is chosen by whether the prompt, after any cut, mentions
  // JSON in any letter case.
  if (base::TrimSpace(system).empty()) {
    system =
        base::ToLower(prompt).find("json") != std::string::npos
            ? "You are carrying out one step of a larger job. Answer with only what was asked for, in exactly the format asked for."
            : "You are carrying out one step of a larger job. Answer in plain text with only what was asked for. Do not output JSON unless the request asks for it.";
  }

  Route route = resolveTarget(ctx, target, payload::String(p, "model").value_or(""), Engine);
  if (!route.error.empty()) {
    return fail(route.error, nlohmann::json{{"ai_backend", route.name}});
  }
  route.model = std::string(base::TrimSpace(route.model));

  int asks = 1;
  // ask_times is truncated and capped at kMaxAsks: 2.9 asks twice, 9 asks five times, and 1 or
  // less asks once.
  if (auto n = payload::Number(p, "ask_times"); n && *n > 1) {
    asks = static_cast<int>(std::min<double>(std::trunc(*n), kMaxAsks));
  }
  if (route.own_engine) {
    // Temperature is set only on an engine built for this step; a payload value outside 0 to 2 is
    // ignored in favour of 0.5 for repeated asks or 0.3 for one.
    double temperature = asks > 1 ? 0.5 : 0.3;
    if (auto t = payload::Number(p, "temperature"); t && *t >= 0 && *t <= 2) temperature = *t;
    if (auto* oa = dynamic_cast<ai::OpenAICompatibleEngine*>(route.engine.get())) {
      oa->SetTemperature(temperature);
    }
  }

  Asker asker{ctx, task.id, route, {}, {}, {}};
  // Backups apply only to a named OpenRouter model; blank names are skipped and "openrouter/free"
  // is the backup when none are listed.
  if (route.name == "openrouter" && !route.model.empty()) {
    for (const std::string& b :
         payload::Strings(p, "backup_models").value_or(std::vector<std::string>{})) {
      if (std::string_view t = base::TrimSpace(b); !t.empty()) asker.backups.emplace_back(t);
    }
    if (asker.backups.empty()) asker.backups.push_back("openrouter/free");
  }

  // When the source itself mentions workflow_id, a recipe-shaped answer is taken as asked for.
  const bool source_is_recipe_talk = base::ToLower(source).find("workflow_id") != std::string::npos;
  const std::string base_url = engineBase(route.engine.get());
  // A recognised failure gets the sentence UserFacingLocalAIError writes for the backend; any
  // other keeps the engine's own error.
  auto inferenceError = [&](const std::string& err) {
    std::string sentence = ai::UserFacingLocalAIError(route.name, base_url, err);
    Output out = fail(sentence.empty() ? "ai_call: inference: " + err : "ai_call: " + sentence);
    if (!route.name.empty()) out.Meta = nlohmann::json{{"ai_backend", route.name}};
    return out;
  };

  std::vector<std::string> answers;
  std::string question;
  for (int n = 0; n < asks; ++n) {
    // Every ask starts from the first cut prompt; retries halve from the limit, or from the whole
    // text when there is none.
    std::size_t current = limit > 0 ? limit : base_prompt.size();
    std::size_t this_cut = cut;
    question = chatML(system, prompt);
    Answer a = asker.ask(question);
    // Only a too-big error leads to retries, at most two, each halving current and cutting
    // base_prompt again; with no limit and a 6000-byte text the retries use 3000 and then 1500
    // bytes.
    for (int retry = 0;
         !a && retry < 2 && ai::TooBigForAI(ctx, a.error()) && current > kSmallestRetryLimit;
         ++retry) {
      current /= 2;
      base::Logf("korvo/ai_call[%s]: the AI ran out of room; asking again with %d characters",
                 task.id, current);
      question = chatML(system, cutPrompt(base_prompt, current, this_cut));
      a = asker.ask(question);
    }
    if (!a) return inferenceError(a.error());
    // cut keeps the largest cut of any ask, for the warning.
    cut = std::max(cut, this_cut);

    std::string answer = stripCodeFence(*a);
    if (!source_is_recipe_talk && looksLikeRecipeOutput(answer).is_recipe) {
      Answer again = asker.reask(
          question +
          "\n\nIMPORTANT: Reply in plain text only, no recipe. Do NOT output JSON with workflow_id or tasks.");
      // A blank re-ask reply is ignored and the first answer is checked again.
      if (again && !base::TrimSpace(*again).empty()) answer = stripCodeFence(*again);
      RecipeOutput still = looksLikeRecipeOutput(answer);
      if (still.is_recipe) {
        if (still.carried.empty()) {
          return fail(
              "ai_call: the AI answered with a workflow recipe instead of plain text (a recipe-only model may be loaded in Mirel). Pick a general model in \"AI to use\".");
        }
        // carried is used in place of the recipe-shaped answer.
        answer = still.carried;
      }
    }
    answers.push_back(groundDocumentJSON(answer, source));
  }

  nlohmann::json meta = nlohmann::json::object();
  // With several asks the answers must agree; the agreed answer is validated once with no
  // correction re-ask, and the cannot-do-it, refusal and warning steps below are not run.
  if (asks > 1) {
    meta["answers"] = answers;
    Agreement agreed = agreeOn(answers);
    if (!agreed.disagreement.empty()) {
      return fail("ai_call: asked " + std::to_string(asks) +
                      " times and the answers did not agree: " + agreed.disagreement +
                      ". The answers: " + quoteAnswers(answers),
                  meta);
    }
    ImplicitCheck check = ValidateImplicitOutput(agreed.agreed, source, p);
    if (!check.problem.empty()) return fail("ai_call: " + check.problem, meta);
    if (!route.name.empty()) meta["ai_backend"] = route.name;
    return {.Success = true, .Data = check.value, .Meta = meta};
  }

  // A single answer that fails validation gets one correction re-ask; if that fails too, the first
  // problem is reported.
  std::string answer = answers.front();
  ImplicitCheck check = ValidateImplicitOutput(answer, source, p);
  if (!check.problem.empty()) {
    Answer again = asker.reask(
        question + "\n\nIMPORTANT CORRECTION: Your previous answer failed check (" + check.problem +
        "). Reply ONLY with the valid answer grounded in the text above.");
    ImplicitCheck second;
    if (again) second = ValidateImplicitOutput(stripCodeFence(*again), source, p);
    if (!again || !second.problem.empty()) return fail("ai_call: " + check.problem);
    check = second;
  }
  answer = check.value;

  // The cannot-do-it check is skipped when the raw prompt contains "{{" or the text includes a
  // DOCUMENT: section.
  if (raw_prompt->find("{{") == std::string::npos &&
      source.find("DOCUMENT:") == std::string::npos && looksLikeCannotDoIt(answer)) {
    return fail(
        "ai_call: the AI answered that it cannot open web pages or apps itself. An AI step only answers from the text it is given. To get a web page, use an http_request step first and give its text to the AI; for a sign-in or CAPTCHA a person must do, use human_checkpoint with the page's address.",
        nlohmann::json{{"model_answer", answer}, {"ai_backend", route.name}});
  }
  if (looksLikeModelPolicyRefusal(answer)) {
    return fail(
        base::Sprintf(
            "ai_call: the model behind %q refused this step and returned policy text instead of an answer. Quen Engine did not block you: the recipe ran, but that AI said no. Pick another AI in \"AI to use\", or use ai_call target \"local\" for your own files on this PC.",
            route.name),
        nlohmann::json{{"model_refusal", answer}, {"ai_backend", route.name}});
  }
  // Only one warning is kept: a cut outranks a dropped model, and the busy-backup note is added
  // only when neither was set.
  if (cut > 0) {
    meta["warning"] =
        base::Sprintf("the text given to the AI was cut by %d characters to fit its memory", cut);
  } else if (!route.dropped_model.empty()) {
    meta["warning"] =
        route.dropped_model + " only writes recipes, so this question went to an ordinary model";
  }
  if (!route.name.empty()) meta["ai_backend"] = route.name;
  if (!asker.answered_by.empty()) {
    meta["answered_by"] = asker.answered_by;
    if (!meta.contains("warning")) {
      meta["warning"] =
          base::Sprintf("the model asked for was busy, so %s answered instead", asker.answered_by);
    }
  }
  // An empty meta is sent as null.
  return {.Success = true, .Data = answer, .Meta = meta.empty() ? nlohmann::json() : meta};
}

}  // namespace korvo::handlers
