// Reading and writing recipe JSON, and the tolerant reading of recipe files.
#include "schema/workflow.h"

#include <limits>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "schema/repair_backslashes.h"

namespace korvo::schema {
namespace {

using nlohmann::json;

// The three number types collapse into "number", and any type not listed becomes "value".
template <class J>
std::string kindName(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return "bool";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      return "number";
    case nlohmann::detail::value_t::string:
      return "string";
    case nlohmann::detail::value_t::array:
      return "array";
    case nlohmann::detail::value_t::object:
      return "object";
    default:
      return "value";
  }
}

template <class J>
std::string typeError(const J& v, std::string_view where, std::string_view want) {
  std::string got = kindName(v);
  // Only numbers carry their written form, so 3.5 read as retries at "tasks[0].retries" fails as
  // "number 3.5 into tasks[0].retries of type int".
  if (v.is_number()) got += " " + base::WriteJSON(v);
  return base::Sprintf("json: cannot unmarshal %s into %s of type %s", got, where, want);
}

// Records are read in document order, so that of two keys that differ only in letter case the
// later one wins, as it would if the keys were spelled alike.
using rjson = nlohmann::ordered_json;

// Reads one text member; null leaves it as it is.
Status readString(const rjson& v, std::string_view where, std::string& out) {
  // Null means absent and keeps the default; any other kind, numbers included, fails rather than
  // being converted.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(typeError(v, where, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Status readBool(const rjson& v, std::string_view where, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(typeError(v, where, "bool"));
  out = v.get<bool>();
  return {};
}

Status readInt(const rjson& v, std::string_view where, int& out) {
  if (v.is_null()) return {};
  // Non-negative integers are held as unsigned by the parser, so 5 takes the unsigned branch and
  // -1 the signed one, each checked against the int range. Floats fail even when whole, so 3.0 is
  // rejected, and so is 4294967296.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    std::int64_t i = v.get<std::int64_t>();
    if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
      out = static_cast<int>(i);
      return {};
    }
  } else if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      out = static_cast<int>(u);
      return {};
    }
  }
  return Fail(typeError(v, where, "int"));
}

// Calls fn(key, value) for every member of a record, matching its keys to the record's names:
// exactly first, then without regard to letter case.
template <class Fn>
void forMembers(const rjson& obj, std::initializer_list<std::string_view> names, Fn fn) {
  // Members are visited in the order of this list, not the document's; each name is read at most
  // once, and names that are absent are skipped.
  for (std::string_view name : names) {
    if (const rjson* v = base::FindMember(obj, name)) fn(name, *v);
  }
}

Status readNext(const rjson& v, std::string_view where, std::optional<Next>& out) {
  // Unlike the other readers, an explicit null clears routing already read instead of keeping it.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Next n;
  // A string sets only Always. In an object only the two known keys are read, so {} gives a Next
  // with every member empty, which Validate later fills with the following step.
  if (v.is_string()) {
    n.Always = v.get<std::string>();
  } else if (v.is_object()) {
    if (const rjson* s = base::FindMember(v, "on_success")) {
      if (auto st = readString(*s, std::string(where) + ".on_success", n.OnSuccess); !st) return st;
    }
    if (const rjson* f = base::FindMember(v, "on_failure")) {
      if (auto st = readString(*f, std::string(where) + ".on_failure", n.OnFailure); !st) return st;
    }
  } else {
    return Fail(typeError(v, where, "next (a step id or {\"on_success\", \"on_failure\"})"));
  }
  out = std::move(n);
  return {};
}

Status readOutput(const rjson& v, std::string_view where, Output& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(typeError(v, where, "output"));
  Status st;
  forMembers(v, {"store_as", "write_file", "pass_to_next", "log"},
             [&](std::string_view name, const rjson& m) {
               // The first failure is kept and later members are not read; fields read before it
               // stay set, but callers discard the whole result.
               if (!st) return;
               std::string at = std::string(where) + "." + std::string(name);
               if (name == "store_as") st = readString(m, at, out.store_as);
               if (name == "write_file") st = readString(m, at, out.write_file);
               if (name == "pass_to_next") st = readBool(m, at, out.pass_to_next);
               if (name == "log") st = readBool(m, at, out.log);
             });
  return st;
}

Status readTask(const rjson& v, std::string_view where, Task& t) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(typeError(v, where, "task"));
  Status st;
  forMembers(v,
             {"id", "trigger", "action_type", "target", "payload", "auth", "output", "next",
              "run_if", "retries"},
             [&](std::string_view name, const rjson& m) {
               // The same first-failure-wins guard as readOutput.
               if (!st) return;
               std::string at = std::string(where) + "." + std::string(name);
               if (name == "id") st = readString(m, at, t.id);
               if (name == "trigger") st = readString(m, at, t.trigger);
               if (name == "action_type") st = readString(m, at, t.action_type);
               if (name == "target") st = readString(m, at, t.target);
               if (name == "auth") st = readString(m, at, t.auth);
               if (name == "run_if") st = readString(m, at, t.run_if);
               if (name == "retries") st = readInt(m, at, t.retries);
               if (name == "output") st = readOutput(m, at, t.output);
               if (name == "next") st = readNext(m, at, t.next);
               // A null payload leaves the task's payload null. An object is copied into plain
               // json, which keeps keys sorted, so the document order of payload keys is lost.
               if (name == "payload") {
                 if (m.is_null()) return;
                 if (!m.is_object()) {
                   st = Fail(typeError(m, at, "object"));
                   return;
                 }
                 t.payload = json(m);
               }
             });
  return st;
}

void writeOutput(base::JSONWriter& w, const Output& o) {
  // Always writes an object, "{}" when every member is at its default.
  w.BeginObject();
  if (!o.store_as.empty()) {
    w.Key("store_as");
    w.String(o.store_as);
  }
  if (!o.write_file.empty()) {
    w.Key("write_file");
    w.String(o.write_file);
  }
  if (o.pass_to_next) {
    w.Key("pass_to_next");
    w.Bool(true);
  }
  if (o.log) {
    w.Key("log");
    w.Bool(true);
  }
  w.EndObject();
}

void writeNext(base::JSONWriter& w, const Next& n) {
  // Always wins: a Next that has both Always and OnSuccess is written as the string alone, losing
  // its branches. Otherwise both keys are written, on_failure first, even when empty.
  if (!n.Always.empty()) {
    w.String(n.Always);
    return;
  }
  w.BeginObject();
  w.Key("on_failure");
  w.String(n.OnFailure);
  w.Key("on_success");
  w.String(n.OnSuccess);
  w.EndObject();
}

bool isBlankString(const json* v) {
  // A missing pointer, any non-string value, and whitespace-only text all count as blank, so
  // healing never moves a number or an empty url.
  return v == nullptr || !v->is_string() ||
         base::TrimSpace(v->get_ref<const std::string&>()).empty();
}

}  // namespace

std::expected<Workflow, std::string> WorkflowFromJSON(const json& value) {
  // Converts to the ordered type so both forms go through one reader.
  return WorkflowFromJSON(nlohmann::ordered_json(value));
}

std::expected<Workflow, std::string> WorkflowFromJSON(const nlohmann::ordered_json& value) {
  Workflow wf;
  // A null document reads as an empty Workflow without error; Validate rejects it later.
  if (value.is_null()) return wf;
  if (!value.is_object()) return std::unexpected(typeError(value, "the recipe", "object"));
  Status st;
  forMembers(value, {"workflow_id", "description", "required_auth", "strict_templates", "tasks"},
             [&](std::string_view name, const rjson& m) {
               if (!st) return;
               std::string at(name);
               if (name == "workflow_id") st = readString(m, at, wf.workflow_id);
               if (name == "description") st = readString(m, at, wf.description);
               if (name == "strict_templates") st = readBool(m, at, wf.strict_templates);
               if (name == "required_auth" || name == "tasks") {
                 if (m.is_null()) return;
                 if (!m.is_array()) {
                   st = Fail(typeError(m, at, name == "tasks" ? "[]task" : "[]string"));
                   return;
                 }
                 // Elements are read in order up to the first failure. A null element pushes a
                 // default Task with an empty id, which Validate rejects as missing its id.
                 for (std::size_t i = 0; i < m.size() && st; ++i) {
                   // Gives nested errors a path such as "tasks[2].retries".
                   std::string item = base::Sprintf("%s[%d]", name, i);
                   if (name == "tasks") {
                     Task t;
                     st = readTask(m[i], item, t);
                     wf.tasks.push_back(std::move(t));
                   } else {
                     std::string s;
                     st = readString(m[i], item, s);
                     wf.required_auth.push_back(std::move(s));
                   }
                 }
               }
             });
  if (!st) return std::unexpected(st.error());
  return wf;
}

std::expected<Workflow, std::string> ParseWorkflow(std::string_view text) {
  // The ordered parse keeps document order, which the later-key-wins rule depends on.
  auto value = base::ParseOrderedJSON(text);
  if (!value) return std::unexpected(value.error());
  return WorkflowFromJSON(*value);
}

void WriteTask(base::JSONWriter& w, const Task& t) {
  // id, trigger, action_type, target and output are always written, even when empty. payload,
  // auth, run_if and retries are written only when set, so an empty-object payload reads back as
  // null. target_as_written is never written.
  w.BeginObject();
  w.Key("id");
  w.String(t.id);
  w.Key("trigger");
  w.String(t.trigger);
  w.Key("action_type");
  w.String(t.action_type);
  w.Key("target");
  w.String(t.target);
  if (t.payload.is_object() && !t.payload.empty()) {
    w.Key("payload");
    w.Value(t.payload);
  }
  if (!t.auth.empty()) {
    w.Key("auth");
    w.String(t.auth);
  }
  w.Key("output");
  writeOutput(w, t.output);
  if (t.next) {
    w.Key("next");
    writeNext(w, *t.next);
  }
  if (!t.run_if.empty()) {
    w.Key("run_if");
    w.String(t.run_if);
  }
  if (t.retries != 0) {
    w.Key("retries");
    w.Int(t.retries);
  }
  w.EndObject();
}

std::string WriteWorkflow(const Workflow& wf, int indent) {
  base::JSONWriter w({.indent = indent});
  w.BeginObject();
  w.Key("workflow_id");
  w.String(wf.workflow_id);
  if (!wf.description.empty()) {
    w.Key("description");
    w.String(wf.description);
  }
  if (!wf.required_auth.empty()) {
    w.Key("required_auth");
    w.BeginArray();
    for (const std::string& a : wf.required_auth) w.String(a);
    w.EndArray();
  }
  if (wf.strict_templates) {
    w.Key("strict_templates");
    w.Bool(true);
  }
  w.Key("tasks");
  // Empty tasks are written as null, which reads back as no tasks.
  if (wf.tasks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Task& t : wf.tasks) WriteTask(w, t);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

void healTaskFieldMap(json& task, std::vector<std::string>& notes) {
  // The printed id, "<nil>" when there is none, or "step" when the id is an empty string; it is
  // used only in the notes.
  std::string name = "<nil>";
  if (auto it = task.find("id"); it != task.end()) {
    name = base::FormatJSONValue(*it);
    if (it->is_string() && name.empty()) name = "step";
  }
  auto note = [&](std::string text) { notes.push_back(std::move(text)); };

  // Applies only when action_type is absent entirely; a blank type is left in place.
  if (!task.contains("action_type")) {
    auto it = task.find("type");
    if (it != task.end() && !isBlankString(&*it)) {
      task["action_type"] = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
      task.erase("type");
      note(base::Sprintf("step %q: renamed type to action_type", name));
    }
  }

  auto target = task.find("target");
  // url is preferred over path, so when both are present path stays on the task, where it is
  // ignored as an unknown key. The path's backslashes become slashes, so "C:\data\in.csv" becomes
  // "C:/data/in.csv".
  if (target == task.end() || isBlankString(&*target)) {
    auto url = task.find("url");
    auto path = task.find("path");
    if (url != task.end() && !isBlankString(&*url)) {
      task["target"] = std::string(base::TrimSpace(url->get_ref<const std::string&>()));
      task.erase("url");
      note(base::Sprintf("step %q: moved url into target", name));
    } else if (path != task.end() && !isBlankString(&*path)) {
      std::string p(base::TrimSpace(path->get_ref<const std::string&>()));
      for (char& c : p) {
        if (c == '\\') c = '/';
      }
      task["target"] = std::move(p);
      task.erase("path");
      note(base::Sprintf("step %q: moved path into target", name));
    }
  }

  // A payload that is not an object, such as a string, is replaced by {} and its value is dropped
  // without a note.
  if (auto p = task.find("payload"); p == task.end() || !p->is_object()) {
    task["payload"] = json::object();
  }
  json& payload = task["payload"];

  // Each key is moved whole, of any kind, and overwrites the same key already in the payload.
  for (const char* key : {"method", "headers", "body"}) {
    if (auto it = task.find(key); it != task.end()) {
      payload[key] = std::move(*it);
      task.erase(key);
      note(base::Sprintf("step %q: moved %s into payload", name, key));
    }
  }

  if (auto it = task.find("action"); it != task.end() && !isBlankString(&*it)) {
    payload["operation"] = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
    task.erase("action");
    note(base::Sprintf("step %q: moved action into payload.operation", name));
  }

  // Only string content is moved; other kinds stay on the task and are ignored by the reader.
  if (auto it = task.find("content"); it != task.end() && it->is_string()) {
    payload["content"] = std::move(*it);
    task.erase("content");
    note(base::Sprintf("step %q: moved content into payload", name));
  }
}

std::expected<NormalizedWorkflow, std::string> normalizeWorkflowTaskFields(std::string_view data) {
  // Parsed into plain json, so the text written back has its keys in sorted order rather than
  // document order.
  auto raw = base::ParseJSON(data);
  if (!raw) return std::unexpected(raw.error());
  if (!raw->is_object() && !raw->is_null()) {
    return std::unexpected(typeError(*raw, "the recipe", "object"));
  }
  NormalizedWorkflow out;
  if (raw->is_object()) {
    // Only an exact "tasks" key is healed, and only its object elements.
    if (auto tasks = raw->find("tasks"); tasks != raw->end() && tasks->is_array()) {
      for (json& t : *tasks) {
        if (t.is_object()) healTaskFieldMap(t, out.notes);
      }
    }
  }
  out.data = base::WriteJSON(*raw);
  return out;
}

Status UnmarshalWorkflow(std::string_view data, Workflow& wf) {
  std::string repaired;
  // The backslash repair is used only when it turns invalid text into valid JSON; otherwise the
  // original text goes on and its own parse error is reported.
  if (!base::IsValidJSON(data)) {
    repaired = RepairBackslashes(data);
    if (!repaired.empty() && base::IsValidJSON(repaired)) data = repaired;
  }
  auto normalized = normalizeWorkflowTaskFields(data);
  if (!normalized) {
    wf = Workflow{};
    return Fail(normalized.error());
  }
  auto parsed = ParseWorkflow(normalized->data);
  if (!parsed) {
    wf = Workflow{};
    return Fail(parsed.error());
  }
  wf = std::move(*parsed);
  // Healed is never read from JSON, so the parsed recipe starts with none and gets exactly these
  // notes.
  for (std::string& n : normalized->notes) wf.Healed.push_back(std::move(n));
  return {};
}

std::expected<const Task*, std::string> Workflow::TaskByID(std::string_view id) const {
  // Returns the first match in task order.
  for (const Task& t : tasks) {
    if (t.id == id) return &t;
  }
  return std::unexpected(
      base::Sprintf("korvo/schema: task %q not found in workflow %q", id, workflow_id));
}

std::expected<const Task*, std::string> Workflow::FirstTask() const {
  if (tasks.empty()) {
    return std::unexpected(base::Sprintf("korvo/schema: workflow %q has no tasks", workflow_id));
  }
  return &tasks.front();
}

}  // namespace korvo::schema
