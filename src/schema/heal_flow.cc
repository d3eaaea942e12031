// Healing of the data flow between steps: answers that are never saved, web addresses saved
// instead of pages, documents the AI is never shown, fields asked of plain text, and
// placeholders that name the wrong step.
#include <algorithm>
#include <iterator>
#include <re2/re2.h>
#include <unordered_map>

#include "base/text.h"
#include "schema/heal.h"

namespace korvo::schema::heal {
namespace {

const RE2& bareAddress() {
  // The pattern is anchored at both ends and used on trimmed text, so the whole value must be one
  // http or https address with no spaces or braces. An address built from a placeholder does not
  // match.
  static const RE2 re(R"(^https?://[^\s{}]+$)");
  return re;
}

const RE2& aboutADocument() {
  // The pattern is case-insensitive and is searched anywhere in the prompt. A phrase such as "this
  // invoice" or "the total", a word starting with summar or extract, "above", or a file extension
  // is enough.
  static const RE2 re(
      R"((?i)\b(the|this|that|my|each|every)\s+(file|document|doc|bill|invoice|receipt|letter|page|web ?page|website|text|article|email|report|data|list|results?|titles|headlines|stories)\b|\bsummar\w*|\bextract\w*|\babove\b|\b(total|amount)\s+(amount|due|owed|paid)\b|\bthe total\b|\.(txt|pdf|docx|csv|md|html?|json)\b)");
  return re;
}

void insertAt(Workflow& wf, std::size_t i, Task t) {
  // Later steps shift up by one, and any Task reference into the vector may dangle afterwards.
  // Callers therefore copy what they need first or fetch the step again by index.
  wf.tasks.insert(wf.tasks.begin() + static_cast<std::ptrdiff_t>(i), std::move(t));
}

// A field asked of a document that was only read as text.
struct FieldAsk {
  std::string source, field;
  std::vector<std::string> texts;  // each spelling of the placeholder in the step
};

std::vector<FieldAsk> fieldAsks(const Workflow& wf, std::size_t i) {
  std::vector<FieldAsk> asks;
  walkStrings(wf.tasks[i].payload, [&](const std::string& s) {
    for (const Placeholder& p : placeholders(s)) {
      // Only dotted names ask for a field: "bill.x.Total" gives source "bill" and field "total".
      const std::vector<std::string> parts = base::Split(p.name, ".");
      if (parts.size() < 2) continue;
      const std::string field = lower(parts.back());
      if (!isDocumentField(field)) continue;
      std::string source = parts[0] == "prev_output" ? prevProducer(wf, i) : parts[0];
      // A step cannot ask for a field of its own answer.
      const Task& self = wf.tasks[i];
      // Fields of a JSON answer, and names of steps that are not document reads, are left alone.
      if (source.empty() || source == self.id || source == self.output.store_as ||
          answerIsJSON(wf, source) || !isDocumentRead(wf, source)) {
        continue;
      }
      const std::string text = s.substr(p.begin, p.end - p.begin);
      // Asks are merged by source and field, and each distinct spelling is kept so that every one
      // gets replaced. For example, "{{bill.total}}" and "{{ bill.Total }}" make one ask with two
      // texts.
      auto same = std::find_if(asks.begin(), asks.end(), [&](const FieldAsk& a) {
        return a.source == source && a.field == field;
      });
      if (same == asks.end()) {
        asks.push_back({source, field, {text}});
      } else if (std::find(same->texts.begin(), same->texts.end(), text) == same->texts.end()) {
        same->texts.push_back(text);
      }
    }
  });
  return asks;
}

// What fixReferences needs to know about the recipe, computed once: the pass renames
// placeholders only, so none of it changes while it runs.
struct Producers {
  struct Entry {
    std::string name, norm;
    bool makes = false;
    std::size_t step = 0;
  };
  // makers is filled in step order, which the binary search in fixReference relies on. names holds
  // every id and store_as, whether or not the step makes an answer.
  std::vector<Entry> makers;  // those that make an answer, in step order
  std::set<std::string, std::less<>> names;
  std::vector<std::string> prev;  // prevProducer of each position
  std::unordered_map<std::string, bool> json_cache;

  explicit Producers(const Workflow& wf) {
    std::string last;
    for (std::size_t i = 0; i < wf.tasks.size(); ++i) {
      // prev is pushed before last is updated, so prev[i] names a producer before step i, never
      // step i itself.
      prev.push_back(last);
      const Task& t = wf.tasks[i];
      const bool makes = makesAnswer(t);
      if (makes) {
        makers.push_back({t.id, normName(t.id), makes, i});
        // A store_as that differs from the id becomes a second entry with the same step index.
        if (!t.output.store_as.empty() && t.output.store_as != t.id) {
          makers.push_back({t.output.store_as, normName(t.output.store_as), makes, i});
        }
      }
      names.insert(t.id);
      if (!t.output.store_as.empty()) names.insert(t.output.store_as);
      if (std::string p = producerFor(wf, i); !p.empty()) last = std::move(p);
    }
  }

  bool isJSON(const Workflow& wf, const std::string& name) {
    auto it = json_cache.find(name);
    if (it != json_cache.end()) return it->second;
    return json_cache[name] = answerIsJSON(wf, name);
  }
};

// The new text of one placeholder of step i, or "" to leave it.
std::string fixReference(const Workflow& wf, std::size_t i, const std::string& name,
                         Producers& prod, Notes& note) {
  const std::string& id = wf.tasks[i].id;
  const std::string root(rootOf(name));
  const std::string rest(restOf(name));
  // Take {{prev_output.summary.text}}: if summary is a known plain answer, it becomes {{summary}}.
  // Failing that, a plain previous answer gives {{prev_output}}; otherwise the text stays as
  // written.
  if (name.starts_with("prev_output.")) {
    const std::string x = rest.substr(0, rest.find('.'));
    if (prod.names.contains(x) && !prod.isJSON(wf, x)) {
      note("step %q: {{%s}} now says {{%s}}", id, name, x);
      return "{{" + x + "}}";
    }
    const std::string& p = prod.prev[i];
    if (!p.empty() && !prod.isJSON(wf, p)) {
      note("step %q: {{%s}} is a part of a plain answer; it now says {{prev_output}}", id, name);
      return "{{prev_output}}";
    }
    return "";
  }
  // Names accepted by the built-in and root checks stay as written, and so do other prev_output
  // forms and .status or .error parts.
  if (IsBuiltinPlaceholderName(name) || IsBuiltinPlaceholderName(root) ||
      IsPlaceholderRoot(lower(root)) || name.starts_with("prev_output") || rest == "status" ||
      rest == "error") {
    return "";
  }
  if (prod.names.contains(root)) {
    // A bare name, or a part of a JSON answer, needs no change.
    if (rest.empty() || prod.isJSON(wf, root)) return "";
    // With no dot in rest, rfind gives npos, and npos + 1 wraps to 0, so last is the whole rest.
    const std::string last = rest.substr(rest.rfind('.') + 1);
    if (isDocumentField(last) && isDocumentRead(wf, root)) return "";
    note("step %q: {{%s}} means the whole answer of %q; it now says {{%s}}", id, name, root, root);
    return "{{" + root + "}}";
  }
  const std::string want = normName(root);
  std::string p;
  // Only producers that make an answer, from the last one before this step backwards.
  auto end =
      std::lower_bound(prod.makers.begin(), prod.makers.end(), i,
                       [](const Producers::Entry& e, std::size_t step) { return e.step < step; });
  // lower_bound gives the first entry at step i or later, so walking back from it visits only
  // earlier producers, nearest first. A match is an equal normalized name, or one normalized name
  // contained in the other. For example, {{invoice_result}} normalizes to "invoice", which is
  // contained in "readinvoice", the normalized name of a step read_invoice.
  for (auto e = std::make_reverse_iterator(end); e != prod.makers.rend(); ++e) {
    const bool match = e->norm == want || (!want.empty() && !e->norm.empty() &&
                                           (contains(e->norm, want) || contains(want, e->norm)));
    if (match) {
      p = e->name;
      break;
    }
  }
  if (p.empty()) p = prod.prev[i];
  if (p.empty()) return "";
  std::string renamed = p;
  // The part after the root is kept only when the chosen answer is JSON and that part is not an
  // answer-field name.
  if (!rest.empty() && !IsAnswerFieldName(rest) && prod.isJSON(wf, p)) renamed += "." + rest;
  note("step %q: nothing is called %q; it now uses the answer of %q", id, name, p);
  return "{{" + renamed + "}}";
}

}  // namespace

void askForMissingFields(Run& r) {
  auto& tasks = r.wf.tasks;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].action_type == kForEach || tasks[i].action_type == kAICall) continue;
    // Every field asked of a read document gets its own question, so a second healing finds
    // nothing left to ask.
    const std::vector<FieldAsk> asks = fieldAsks(r.wf, i);
    // The trigger is read once, before the loop below rewrites it, so every inserted question
    // starts when the step itself would have.
    const std::string trigger = inheritedTrigger(tasks[i]);
    for (const FieldAsk& a : asks) {
      std::string question = a.field;
      std::replace(question.begin(), question.end(), '_', ' ');
      // Two sources asked for the same field give ids such as find_total and find_total_2.
      const std::string id = uniqueID(r.wf, "find_" + a.field);
      Task ask = newStep(
          id, kAICall, trigger, "local",
          json{
              {"system",
               "You read documents and answer with only the value asked for, exactly as it appears. No other words."},
              {"prompt",
               "What is the " + question + " in this document?\n\n{{" + a.source + "}}"}});
      // Each question goes directly before the step, and ++i keeps i on the step. The step is
      // fetched again because the insert may have moved it. With two asks, the step ends up
      // waiting for the last question inserted.
      insertAt(r.wf, i, std::move(ask));
      ++i;
      Task& t = tasks[i];
      for (const std::string& text : a.texts) replaceStrings(t.payload, text, "{{" + id + "}}");
      t.trigger = "after:" + id;
      r.note(
          "step %q asked for the %s of a document that was only read; a new step %q has the AI on this PC find it",
          t.id, a.field, id);
    }
  }
}

void fillEmptyWrites(Run& r) {
  for (std::size_t i = 0; i < r.wf.tasks.size(); ++i) {
    Task& t = r.wf.tasks[i];
    const std::string op = operationOf(t);
    if (t.action_type != kFileOp || (op != "write" && op != "append")) continue;
    if (!emptyContent(t.payload)) continue;
    // Write steps make no answer, so several empty writes in a row all save the same earlier
    // answer.
    const std::string n = prevProducer(r.wf, i);
    if (n.empty()) continue;
    t.payload["content"] = "{{" + n + "}}";
    r.note("step %q saved nothing; it now saves the answer of %q", t.id, n);
  }
}

void splitReadThenSave(Run& r) {
  auto& tasks = r.wf.tasks;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task& t = tasks[i];
    const std::string op = operationOf(t);
    if (t.action_type != kFileOp || (op != "read" && op != "read_document")) continue;
    const std::string old_target(base::TrimSpace(t.target));
    // With no file of its own there is nowhere to save to (validation names the missing
    // target); a step that reads the dropped file or the loop's item keeps reading it.
    if (old_target.empty() || isOneOf(old_target, {"stdout", "file", "none", "null"}) ||
        contains(old_target, "{{item")) {
      continue;
    }
    // Keys are checked in list order, and content counts only when it looks like a path; the first
    // value that differs from the target is what will be read. For example, a target "out.txt"
    // with a source "C:\in\bill.pdf" becomes a read of bill.pdf plus a new step that writes {{id}}
    // to out.txt.
    std::vector<std::string> keys;
    std::string file;
    for (std::string_view k : {"target", "source", "path", "file", "input", "from", "filename",
                               "file_path", "content"}) {
      const std::string* s = nonBlankAt(t.payload, k);
      if (!s || (k == "content" && !looksLikePath(*s))) continue;
      keys.emplace_back(k);
      if (file.empty() && base::TrimSpace(*s) != old_target) {
        file = std::string(base::TrimSpace(*s));
      }
    }
    if (file.empty()) continue;
    // The first other name is read; the names a model put beside it (the saved file's among
    // them) would split the step again on the next healing, so they go too.
    for (const std::string& k : keys) t.payload.erase(k);
    t.target = file;
    // The id is copied because the insert below may leave t dangling.
    const std::string id = t.id;
    Task save = newStep(uniqueID(r.wf, id + "_save"), kFileOp, "after:" + id, old_target,
                        json{{"operation", "write"}, {"content", "{{" + id + "}}"}});
    r.note("step %q read and saved in one go; it now reads %s and a new step saves it to %s", id,
           file, old_target);
    insertAt(r.wf, i + 1, std::move(save));
    // What it now reads may be a web page.
    readsWebAddress(r, i);
    ++i;
  }
}

void fetchBeforeSave(Run& r) {
  auto& tasks = r.wf.tasks;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task& t = tasks[i];
    const std::string op = operationOf(t);
    if (t.action_type != kFileOp || (op != "write" && op != "append")) continue;
    std::string key, address;
    // The first key, in list order, that holds only a bare address wins.
    for (std::string_view k : {"content", "text", "data", "body", "url", "source"}) {
      const std::string* s = stringAt(t.payload, k);
      if (!s) continue;
      const std::string trimmed(base::TrimSpace(*s));
      if (!RE2::FullMatch(trimmed, bareAddress())) continue;
      key = k;
      address = trimmed;
      break;
    }
    if (key.empty()) continue;
    const std::string id = uniqueID(r.wf, t.id + "_fetch");
    Task fetch = newStep(id, kHTTPRequest, inheritedTrigger(t), address,
                         json{{"method", "GET"}, {"strip_html", true}});
    // The address key is removed unless it is content, which the next line overwrites anyway.
    if (key != "content") t.payload.erase(key);
    t.payload["content"] = "{{" + id + "}}";
    t.trigger = "after:" + id;
    r.note("step %q would have saved the web address itself; a new step %q now fetches %s first",
           t.id, id, address);
    // The fetch is inserted before the write and takes over its trigger, and ++i keeps i on the
    // write.
    insertAt(r.wf, i, std::move(fetch));
    ++i;
  }
}

void feedDocumentToAI(Run& r) {
  auto& tasks = r.wf.tasks;
  // Without items, {{item}} would have nothing to fill it, so it is rewritten as words.
  const bool items = hasItem(r.wf) || r.inside_loop;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task& t = tasks[i];
    if (t.action_type != kAICall) continue;
    const std::string* prompt = stringAt(t.payload, "prompt");
    if (!prompt) continue;
    if (!items && contains(*prompt, "{{item}}")) {
      replaceStrings(t.payload["prompt"], "{{item}}", "this document");
      // The old pointer refers to the string that was just replaced, so it is fetched again.
      prompt = stringAt(t.payload, "prompt");
    }
    const std::string system = t.payload.contains("system") ? asText(t.payload["system"]) : "";
    if (hasPlaceholder(*prompt) || hasPlaceholder(system)) continue;
    if (!RE2::PartialMatch(*prompt, aboutADocument())) continue;
    std::string source;
    // The source is the nearest earlier step whose kind yields content, named by its id rather
    // than its store_as.
    for (std::size_t j = i; j-- > 0;) {
      const Task& s = tasks[j];
      const std::string op = operationOf(s);
      if (s.action_type == kHTTPRequest || s.action_type == kAICall ||
          s.action_type == kTransform ||
          (s.action_type == kFileOp && (op == "read" || op == "read_document" || op == "list" ||
                                        op == "read_csv" || op == "read_json"))) {
        source = s.id;
        break;
      }
    }
    if (source.empty()) continue;
    t.payload["prompt"] = std::string(base::TrimSpace(*prompt)) + "\n\n{{" + source + "}}";
    r.note(
        "step %q asked the AI about something it never showed it; it now includes what step %q produced",
        t.id, source);
  }
}

void fixReferences(Run& r) {
  // Built once, before any rewrite. Each placeholder is then replaced or copied unchanged, and the
  // text between placeholders is kept.
  Producers prod(r.wf);
  for (std::size_t i = 0; i < r.wf.tasks.size(); ++i) {
    auto fix = [&](const std::string& s) {
      const std::vector<Placeholder> found = placeholders(s);
      if (found.empty()) return s;
      std::string out;
      std::size_t pos = 0;
      for (const Placeholder& p : found) {
        const std::string_view root = rootOf(p.name);
        // Inside a loop, the answers of the steps around it are known by their names too.
        const bool outer = !prod.names.contains(root) && r.outer_names.contains(root);
        const std::string repl = outer ? "" : fixReference(r.wf, i, p.name, prod, r.note);
        out.append(s, pos, p.begin - pos);
        out.append(repl.empty() ? s.substr(p.begin, p.end - p.begin) : repl);
        pos = p.end;
      }
      return out.append(s, pos);
    };
    Task& t = r.wf.tasks[i];
    t.target = fix(t.target);
    // A for-each step has its target fixed, but its payload is left as written.
    if (t.action_type != kForEach) fixAny(t.payload, fix);
  }
}

}  // namespace korvo::schema::heal
