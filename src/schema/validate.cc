// Validation of a healed recipe, the {{item}} warnings and the action-type check.
#include <re2/re2.h>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "schema/workflow.h"

namespace korvo::schema {
namespace {

using nlohmann::json;

// Matched against the lower-cased prompt of an AI step. It finds a search verb followed within 60
// characters that are not a period by a web word or an engine name, or "search"/"query" directly
// followed by an engine name. "look up the weather online" matches; "search the file. then go
// online" does not, because the period ends the window. The pattern is built once, on the first
// call.
const RE2& webSearchPattern() {
  static const RE2 re(
      R"(\b(search|look up|lookup|browse)\b[^.]{0,60}\b(online|on the web|the web|the internet|duckduckgo|google|bing|whitepages|people[- ]search sites?|search engines?)\b|\b(search|query) (duckduckgo|google|bing)\b)");
  return re;
}

// Spaces inside the braces are allowed, so "{{ item }}" matches, while "{{items}}" does not.
const RE2& itemPlaceholderPattern() {
  static const RE2 re(R"(\{\{\s*(item|item_name|item_number)\s*\}\})");
  return re;
}

// The part of an address that names the site: up to the first "/", "?" or "#" after "://".
std::string_view sitePart(std::string_view target) {
  std::size_t from = 0;
  if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    from = scheme + 3;
  }
  std::size_t end = target.find_first_of("/?#", from);
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// The id of the AI step that a placeholder in the site part takes its value from, or "".
std::string siteFromAIStep(std::string_view target, const std::set<std::string>& ai_steps) {
  // Only placeholders in the site part are looked at, and only the name before the first "." is
  // compared, so "{{ ask.text }}" refers to step "ask". The first match is returned, and an
  // unclosed "{{" ends the scan.
  std::string_view site = sitePart(target);
  std::size_t pos = 0;
  while ((pos = site.find("{{", pos)) != std::string_view::npos) {
    std::size_t close = site.find("}}", pos + 2);
    if (close == std::string_view::npos) break;
    std::string_view name = base::TrimSpace(site.substr(pos + 2, close - pos - 2));
    std::string first(name.substr(0, name.find('.')));
    if (ai_steps.contains(first)) return first;
    pos = close + 2;
  }
  return "";
}

bool isKnownAITarget(std::string_view lower) {
  // Compares the whole text exactly, so callers pass it lower-cased.
  for (std::string_view t : {"local", "mirel", "ollama", "lmstudio", "openrouter", "gemini"}) {
    if (lower == t) return true;
  }
  return false;
}

}  // namespace

// Per-task checks run in task order and return at the first failure; only then is routing filled
// and every reference checked.
Status Workflow::Validate() {
  if (workflow_id.empty()) return Fail("korvo/schema: workflow_id is required");
  if (tasks.empty())
    return Fail(base::Sprintf("korvo/schema: workflow %q has no tasks", workflow_id));

  // Collected before the main loop, so a web step is also checked against AI steps that come after
  // it.
  std::set<std::string> ai_steps;
  for (const Task& t : tasks) {
    if (t.action_type == kAICall) ai_steps.insert(t.id);
  }

  // Also serves as the set of known ids for the reference check at the end.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    const std::string target(base::TrimSpace(t.target));
    // Any "{{" anywhere in the target exempts it from the address-shape checks below, because the
    // real value exists only at run time.
    const bool templated = target.find("{{") != std::string::npos;
    if (t.id.empty()) return Fail(base::Sprintf("korvo/schema: task[%d] missing id", i));
    if (!seen.insert(t.id).second) {
      return Fail(base::Sprintf("korvo/schema: duplicate task id %q", t.id));
    }
    if (t.action_type.empty()) {
      return Fail(base::Sprintf("korvo/schema: task %q missing action_type", t.id));
    }
    if (target.empty() && t.action_type != kTransform) {
      return Fail(base::Sprintf("korvo/schema: task %q missing target", t.id));
    }
    // The comparison ignores case, so "STDOUT" is rejected too.
    if (t.action_type == kFileOp && base::EqualFoldASCII(target, "stdout")) {
      return Fail(base::Sprintf(
          "korvo/schema: step %q is a file step but has no file: \"stdout\" is not a file path",
          t.id));
    }
    if (t.action_type == kHTTPRequest && !templated &&
        !base::HasPrefixFoldASCII(target, "http://") &&
        !base::HasPrefixFoldASCII(target, "https://")) {
      return Fail(base::Sprintf("korvo/schema: step %q is a web step but %q is not a web address",
                                t.id, target));
    }
    if (t.action_type == kHumanCheckpoint && !templated && target.find('.') != std::string::npos &&
        target.find_first_of(" /\\") == std::string::npos) {
      return Fail(base::Sprintf(
          "korvo/schema: step %q waits for a person on %q, which looks like a site but is not a full web address. Use the full address, for example https://%s/",
          t.id, target, base::ToLower(target)));
    }
    if ((t.action_type == kHTTPRequest || t.action_type == kBrowserOp) && templated) {
      std::string ai = siteFromAIStep(target, ai_steps);
      if (!ai.empty()) {
        return Fail(base::Sprintf(
            "korvo/schema: step %q would go to a web address taken from the AI step %q. A web page can trick an AI into giving an attacker's address, so the site must be written in the recipe itself (the AI may fill in words after it, like https://example.com/?q={{%s}})",
            t.id, ai, ai));
      }
    }
    if (t.action_type == kAICall) {
      // Payload members are looked up by their exact key.
      std::string text = "<nil>";
      if (t.payload.is_object()) {
        if (auto it = t.payload.find("prompt"); it != t.payload.end()) {
          text = base::FormatJSONValue(*it);
        }
      }
      std::string lower = base::ToLower(text);
      // Any "{{" in the prompt skips the search check, so a prompt that includes another step's
      // output is never rejected by it.
      if (lower.find("{{") == std::string::npos && RE2::PartialMatch(lower, webSearchPattern())) {
        return Fail(base::Sprintf(
            "korvo/schema: step %q asks the AI to search the web, but an AI step cannot go online; it would make the results up. First fetch the search page with an http_request step (for example https://html.duckduckgo.com/html/?q=your+words), then give its text to the AI with {{that_step}}",
            t.id));
      }
      // Templated targets skip the name check; names are lower-cased first, so "Gemini" passes.
      if (!templated && !isKnownAITarget(base::ToLower(target))) {
        return Fail(base::Sprintf(
            "korvo/schema: step %q asks an AI called %q, which is not an AI. Use target \"local\" (the AI on this PC), \"openrouter\" or \"gemini\". To open a web page use http_request; for a sign-in or CAPTCHA a person must do, use human_checkpoint with the page's address as the target",
            t.id, target));
      }
    }
  }

  // Steps a, b, c with no routing become a→b and b→c; the last step is never given a route, so
  // without one the run ends there. A next of {} counts as empty and is filled as well.
  for (std::size_t i = 0; i + 1 < tasks.size(); ++i) {
    Task& task = tasks[i];
    if (!task.next || task.next->Empty()) task.next = Next{.Always = tasks[i + 1].id};
  }

  for (const Task& t : tasks) {
    if (!t.next) continue;
    // Empty members are skipped, so {"on_success": "x"} with no on_failure passes.
    for (const std::string* ref : {&t.next->Always, &t.next->OnSuccess, &t.next->OnFailure}) {
      if (!ref->empty() && !seen.contains(*ref)) {
        return Fail(
            base::Sprintf("korvo/schema: task %q next references unknown task %q", t.id, *ref));
      }
    }
  }
  return {};
}

std::vector<std::string> Workflow::warnItemPlaceholders() const {
  std::vector<std::string> notes;
  // A first trigger that starts with "folder:" after trimming and lower-casing marks a drop-folder
  // recipe, where {{item}} is always filled, so no notes are made.
  if (!tasks.empty() &&
      base::ToLower(base::TrimSpace(tasks.front().trigger)).starts_with("folder:")) {
    return notes;
  }
  for (const Task& t : tasks) {
    // Loop steps themselves fill {{item}} and are never warned about.
    if (t.action_type == kForEach) continue;
    // The target is checked as written, without trimming.
    bool uses = RE2::PartialMatch(t.target, itemPlaceholderPattern());
    if (!uses && t.payload.is_object()) {
      // Steps nested under "steps" run inside a loop, where {{item}} is filled.
      json outer = t.payload;
      outer.erase("steps");
      uses = RE2::PartialMatch(base::FormatJSONValue(outer), itemPlaceholderPattern());
    }
    if (uses) {
      notes.push_back(base::Sprintf(
          "step %q: {{item}} only works inside a for_each step or a drop-folder recipe.", t.id));
    }
  }
  return notes;
}

Status Workflow::Prepare() {
  // Heal runs first so warnings and validation see repaired steps. Its notes are stored before
  // Validate, so they are kept even when validation fails.
  for (std::string& n : Heal()) Healed.push_back(std::move(n));
  for (std::string& n : warnItemPlaceholders()) Healed.push_back(std::move(n));
  return Validate();
}

Status ValidateActionType(std::string_view action_type) {
  // The check ignores case, so "File_Op" passes; the error quotes the kind as given.
  std::string lower = base::ToLower(action_type);
  for (std::string_view kind : kActionTypes) {
    if (lower == kind) return {};
  }
  return Fail(base::Sprintf("korvo/schema: unknown action_type %q", action_type));
}

}  // namespace korvo::schema
