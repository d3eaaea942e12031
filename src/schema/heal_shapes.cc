// Healing across steps: triggers that name a step, steps of one kind written in the shape of
// another, the steps inside loops, and sign-in steps that must share one browser.
#include <re2/re2.h>

#include "base/file_match.h"
#include "base/json.h"
#include "base/text.h"
#include "schema/heal.h"

namespace korvo::schema::heal {
namespace {

// More entries than this and the match check gives up rather than spend time on the folder.
constexpr std::size_t kMaxFolderEntries = 10000;

const RE2& dropFolderTrigger() {
  static const RE2 re(
      R"((?i)^(folder|folder_change|folder_changed|folder_watch|watch|watch_folder|on_file|on_new_file|new_file|file_added|file_created|file_arrives?|drop|drop_folder|on_drop|file_drop)$)");
  return re;
}

bool namesFolder(std::string_view target) {
  return !target.empty() && !contains(target, "{{") && !contains(lastPart(target), ".");
}

void healFirstTrigger(Task& t, Notes& note) {
  // Only steps whose target is a path can name the folder; an AI or a message step named
  // "local" or "stdout" is no folder.
  if (t.action_type != kFileOp && t.action_type != kForEach) return;
  const std::string trigger(base::TrimSpace(t.trigger));
  if (!RE2::FullMatch(trigger, dropFolderTrigger()) || !namesFolder(t.target)) return;
  note("step %q: trigger %q means a drop folder; it now watches %s", t.id, trigger, t.target);
  t.trigger = "folder:" + t.target;
  if (t.action_type == kFileOp) {
    const std::string op = operationOf(t);
    if (op == "read" || op == "read_document") t.target = "{{item}}";
  }
}

// The steps inside a loop are a small recipe of their own, healed the same way.
void healLoopSteps(Run& r, Task& t) {
  json kept = json::array();
  for (const json& s : t.payload["steps"]) {
    if (s.is_object() && !s.empty()) kept.push_back(s);
  }
  if (kept.empty() || r.depth + 1 >= kMaxLoopDepth) {
    t.payload["steps"] = std::move(kept);
    return;
  }
  auto inner = WorkflowFromJSON(json{{"workflow_id", t.id + "_inner"}, {"tasks", kept}});
  if (!inner) {
    t.payload["steps"] = std::move(kept);
    return;
  }
  std::set<std::string, std::less<>> names = r.outer_names;
  for (const Task& o : r.wf.tasks) {
    names.insert(o.id);
    if (!o.output.store_as.empty()) names.insert(o.output.store_as);
  }
  for (const std::string& n : healWorkflow(*inner, r.depth + 1, true, names)) {
    r.note("step %q (inside loop): %s", t.id, n);
  }
  json steps = json::array();
  for (const Task& inner_task : inner->tasks) {
    base::JSONWriter w;
    WriteTask(w, inner_task);
    auto v = base::ParseJSON(w.Take());
    if (v) steps.push_back(std::move(*v));
  }
  t.payload["steps"] = std::move(steps);
}

void healLoop(Run& r, std::size_t i) {
  Task& t = r.wf.tasks[i];
  if (!t.payload.contains("steps")) {
    for (std::string_view key : {"actions", "tasks", "items", "do"}) {
      auto it = t.payload.find(key);
      if (it == t.payload.end() || !it->is_array() || it->empty()) continue;
      t.payload["steps"] = std::move(*it);
      t.payload.erase(std::string(key));
      r.note("step %q: moved loop steps from %q to steps", t.id, key);
      break;
    }
  }
  if (t.payload.contains("steps") && t.payload["steps"].is_array()) healLoopSteps(r, t);

  std::string name;
  if (isSinglePlaceholder(t.target, &name)) {
    for (const Task& list : r.wf.tasks) {
      if (list.id != name && list.output.store_as != name) continue;
      if (list.action_type != kFileOp || operationOf(list) != "list" ||
          contains(list.target, "{{")) {
        continue;
      }
      t.target = list.target;
      r.note("step %q: for each file in %s (it pointed at the list of names)", t.id, t.target);
      break;
    }
  }

  const std::string* match = nonBlankAt(t.payload, "match");
  if (!match || contains(t.target, "{{")) return;
  const std::string folder(base::TrimSpace(t.target));
  auto files = filesIn(folder, kMaxFolderEntries);
  if (!files || files->empty()) return;
  // A pattern the loop itself honours ("inv_?.pdf") is kept when it picks some file, even though
  // the looser extension test below knows nothing of patterns.
  auto loop_matcher = base::FileMatcher::New(*match);
  for (const std::string& f : *files) {
    if (loop_matcher && loop_matcher->Matches(f)) return;
    const std::string name_l = lower(f);
    for (const std::string& entry : base::Split(lower(*match), ",")) {
      std::string_view e = base::TrimSpace(entry);
      if (e.starts_with("*")) e = base::TrimSpace(e.substr(1));
      if (e.empty() || name_l.ends_with(e) || contains(name_l, e)) return;
    }
  }
  const std::string pattern = *match;
  t.payload.erase("match");
  r.note("step %q: no files in %s matched %q, so it now goes through all files in the folder", t.id,
         folder, pattern);
}

// A program step named after a web address or a document is a web or file step.
void healRunScript(Run& r, std::size_t i) {
  Task& t = r.wf.tasks[i];
  Notes& note = r.note;
  std::string target(base::TrimSpace(t.target));
  if (base::HasPrefixFoldASCII(target, "curl ")) {
    for (std::string_view word : base::Split(base::CollapseSpace(target), " ")) {
      const std::size_t b = word.find_first_not_of("\"'");
      if (b == std::string_view::npos) continue;
      word = word.substr(b, word.find_last_not_of("\"'") - b + 1);
      if (hasWebScheme(word)) {
        target = std::string(word);
        break;
      }
    }
  }
  if (hasWebScheme(target)) {
    t.action_type = std::string(kHTTPRequest);
    t.target = target;
    note("step %q: %q is a web address, not a program; changed to a web request step", t.id,
         target);
    healByKind(r, i);
    return;
  }
  const std::string_view last = lastPart(target);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return;
  const std::string ext = lower(last.substr(dot));
  for (std::string_view doc : {".txt", ".csv", ".xlsx", ".md", ".json", ".pdf", ".docx", ".doc"}) {
    if (ext != doc) continue;
    t.action_type = std::string(kFileOp);
    note("step %q: %q is a document, not a program; changed to a file step", t.id, t.target);
    healByKind(r, i);
    return;
  }
}

// Returns true when the step became a loop.
bool healFileShape(Run& r, std::size_t i) {
  Task& t = r.wf.tasks[i];
  if (auto it = t.payload.find("payload");
      it != t.payload.end() && it->is_object() && it->contains("operation")) {
    json inner = std::move(*it);
    t.payload = std::move(inner);
    r.note("step %q: its settings were wrapped twice; unwrapped", t.id);
  }
  if (auto it = t.payload.find("steps"); it != t.payload.end() && it->is_array() && !it->empty()) {
    t.action_type = std::string(kForEach);
    t.payload.erase("operation");
    r.note("step %q: a file step with steps inside is a \"for each file\" step", t.id);
    return true;
  }
  std::string op = operationOf(t);
  if (op == "save_as" || op == "save_text" || op == "write_text" || op == "write_string" ||
      op == "save_to_file") {
    t.payload["operation"] = "write";
    r.note("step %q: operation %q read as write", t.id, op);
    op = "write";
  }
  if (readsWebAddress(r, i)) return false;
  if (op != "write" && op != "append") return false;
  const std::string* name = stringAt(t.payload, "filename");
  if (!name) name = stringAt(t.payload, "file");
  if (!name || isBlank(*name) || !isSinglePlaceholder(t.target) || !emptyContent(t.payload)) {
    return false;
  }
  // The model has put the answer where the file belongs.
  std::string file = *name;
  if (hasItem(r.wf) || r.inside_loop) {
    std::string out;
    std::size_t pos = 0;
    for (const Placeholder& p : placeholders(file)) {
      out.append(file, pos, p.begin - pos).append("{{item_name}}");
      pos = p.end;
    }
    file = out.append(file, pos);
  }
  if (file.find_first_of(":/\\") == std::string::npos) file = "{{desktop_dir}}/" + file;
  const std::string old = t.target;
  t.payload["content"] = old;
  t.payload.erase("filename");
  t.payload.erase("file");
  t.target = file;
  r.note("step %q: it saved to %s, which is the answer; it now saves the answer to %s", t.id, old,
         file);
  return false;
}

}  // namespace

bool readsWebAddress(Run& r, std::size_t i) {
  Task& t = r.wf.tasks[i];
  const std::string op = operationOf(t);
  const std::string target(base::TrimSpace(t.target));
  if (t.action_type != kFileOp || (op != "read" && op != "read_document") ||
      !hasWebScheme(target)) {
    return false;
  }
  t.action_type = std::string(kHTTPRequest);
  t.payload.erase("operation");
  if (!t.payload.contains("method")) t.payload["method"] = "GET";
  r.note("step %q: reading a web address (%s) is a web request step", t.id, target);
  // Now a web step, it gets the web step's repairs at once, as a second healing would.
  healByKind(r, i);
  return true;
}

void healTriggers(Run& r) {
  auto& tasks = r.wf.tasks;
  if (tasks.empty()) return;
  healFirstTrigger(tasks[0], r.note);
  std::set<std::string_view> ids;
  for (const Task& t : tasks) ids.insert(t.id);
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    Task& t = tasks[i];
    const std::string trigger(base::TrimSpace(t.trigger));
    std::string to;
    if (ids.contains(trigger) && trigger != t.id) {
      to = trigger;
    } else if (base::HasPrefixFoldASCII(trigger, "after_") && ids.contains(trigger.substr(6))) {
      to = trigger.substr(6);
    } else {
      continue;
    }
    t.trigger = "after:" + to;
    r.note("step %q: trigger %q now says after:%s", t.id, trigger, to);
  }
}

void healStepShapes(Run& r) {
  for (std::size_t i = 0; i < r.wf.tasks.size(); ++i) {
    Task& t = r.wf.tasks[i];
    if (!t.payload.is_object()) continue;
    if (t.action_type == kAICall) {
      const std::string target(base::TrimSpace(t.target));
      const bool file_path =
          target.find_first_of("/\\") != std::string::npos && contains(lastPart(target), ".");
      if (target.starts_with("{{") || file_path) {
        r.note("step %q: %q is not an AI; it now asks the AI on this PC", t.id, t.target);
        t.target = "local";
      }
    } else if (t.action_type == kFileOp) {
      // A file step that turns out to be a loop gets the loop's repairs too, so that a second
      // healing finds nothing left to do.
      if (healFileShape(r, i)) healLoop(r, i);
    } else if (t.action_type == kForEach) {
      healLoop(r, i);
    } else if (t.action_type == kRunScript) {
      healRunScript(r, i);
      // A program step that became a file step gets the file step's repairs now rather than on
      // the next healing.
      if (t.action_type == kFileOp && healFileShape(r, i)) healLoop(r, i);
    }
  }
}

void pageFromCheckpoint(Run& r) {
  std::map<std::string, std::string, std::less<>> pages;
  for (const Task& t : r.wf.tasks) {
    if (t.action_type == kHumanCheckpoint && lower(t.target).starts_with("http")) {
      pages.emplace(t.id, t.target);
    }
  }
  if (pages.empty()) return;
  for (std::size_t i = 0; i < r.wf.tasks.size(); ++i) {
    Task& t = r.wf.tasks[i];
    if (t.action_type != kBrowserOp && t.action_type != kHTTPRequest) continue;
    const std::string_view target = base::TrimSpace(t.target);
    if (!target.starts_with("{{") || !target.ends_with("}}") || target.size() < 4) continue;
    std::string_view name = base::TrimSpace(target.substr(2, target.size() - 4));
    name = name.substr(0, name.find('.'));
    auto it = pages.find(name);
    if (it == pages.end()) continue;
    const std::string old(target);
    t.target = it->second;
    r.note("step %q: %q is the text of a page, not its address; it now opens %s", t.id, old,
           it->second);
    // The new address gets the web step's repairs now, as the next healing would give them.
    if (t.action_type == kHTTPRequest) healByKind(r, i);
  }
}

void shareSignIn(Run& r) {
  auto& tasks = r.wf.tasks;
  std::size_t first = 0;
  while (first < tasks.size() && tasks[first].action_type != kHumanCheckpoint) ++first;
  if (first == tasks.size()) return;
  auto profileOf = [](const Task& t) {
    const std::string* p = stringAt(t.payload, "profile");
    return p ? std::string(base::TrimSpace(*p)) : std::string();
  };
  std::string profile = profileOf(tasks[first]);
  bool browser_after = false;
  for (std::size_t i = first + 1; i < tasks.size(); ++i) {
    if (tasks[i].action_type != kBrowserOp) continue;
    browser_after = true;
    if (profile.empty()) profile = profileOf(tasks[i]);
  }
  if (!browser_after) return;
  if (profile.empty()) profile = "signed_in";
  for (std::size_t i = first; i < tasks.size(); ++i) {
    Task& t = tasks[i];
    if (t.action_type != kHumanCheckpoint && t.action_type != kBrowserOp) continue;
    if (nonBlankAt(t.payload, "profile")) continue;
    if (!t.payload.is_object()) t.payload = json::object();
    t.payload["profile"] = profile;
    r.note("step %q: uses the same browser as the sign-in step, so it is still signed in", t.id);
  }
}

}  // namespace korvo::schema::heal
