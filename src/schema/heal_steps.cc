// Healing one step at a time: ids, kinds, Desktop paths and the per-kind repairs of file, web,
// AI, message and sign-in steps.
#include <re2/re2.h>

#include "base/text.h"
#include "schema/heal.h"

namespace korvo::schema::heal {
namespace {

// File operations that models also write as the step kind itself.
bool isFileOpName(std::string_view kind) {
  // Compared after healKind has lower-cased the kind and turned "-" and " " into "_".
  for (std::string_view op : {"read", "write", "append", "list", "delete", "exists", "copy",
                              "read_document", "add_row", "remember"}) {
    if (kind == op) return true;
  }
  return false;
}

// Every run of characters other than A-Z a-z 0-9 _ - becomes one "_"; "_" is stripped at both
// ends. A multi-byte character is one run, as its bytes are all outside the set.
std::string cleanID(std::string_view id) {
  // Example: " my step (2) " becomes "my_step_2". The space gives "_", the space and "(" form one
  // run and give one "_", and the final ")" gives a "_" that is then stripped. Underscores already
  // in the id are allowed characters, so "a__b" stays as it is. An id made only of other
  // characters gives "".
  std::string out;
  bool in_run = false;
  for (char c : base::TrimSpace(id)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (ok) {
      out.push_back(c);
    } else if (!in_run) {
      out.push_back('_');
    }
    in_run = !ok;
  }
  std::size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "";
  std::size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

// A taken base gets "_N" from a counter kept per base in ids.next_number, starting at 2, so later
// calls carry on from the last number tried. Example: with "a" and "a_2" used, it tries a_2 and
// returns a_3, leaving the counter at 4. The result is not added to used here; healID does that.
std::string firstFree(const std::string& base, IDs& ids) {
  if (!ids.used.contains(base)) return base;
  int& n = ids.next_number.try_emplace(base, 2).first->second;
  std::string id;
  do {
    id = base + "_" + std::to_string(n++);
  } while (ids.used.contains(id));
  return id;
}

// Points every after: trigger and every routing target that names old_id at new_id.
void renameStep(Workflow& wf, std::string_view old_id, const std::string& new_id) {
  // Only an exact "after:old_id" trigger is rewritten; routes must equal old_id exactly.
  const std::string after = "after:" + std::string(old_id);
  for (Task& t : wf.tasks) {
    if (t.trigger == after) t.trigger = "after:" + new_id;
    if (!t.next) continue;
    for (std::string* m : {&t.next->Always, &t.next->OnSuccess, &t.next->OnFailure}) {
      if (*m == old_id) *m = new_id;
    }
  }
}

void healID(Run& r, std::size_t i, IDs& ids) {
  const std::set<std::string>& used = ids.used;
  Task& t = r.wf.tasks[i];
  const std::string written = t.id;
  // One-based, so an id with nothing usable in the first step becomes "step_1".
  const std::size_t position = i + 1;
  std::string cleaned = cleanID(written);
  std::string id;
  if (cleaned.empty()) {
    id = firstFree("step_" + std::to_string(position), ids);
  } else if (used.contains(cleaned)) {
    id = firstFree(cleaned, ids);
    // A later step is taken to follow the nearest earlier step of that name.
    const std::string after = "after:" + cleaned;
    // Only later steps are retargeted. Example: with two steps named "fetch", an "after:fetch"
    // trigger below the second one becomes "after:fetch_2", while triggers above it keep the first
    // step.
    for (std::size_t j = i + 1; j < r.wf.tasks.size(); ++j) {
      if (r.wf.tasks[j].trigger == after) r.wf.tasks[j].trigger = "after:" + id;
    }
  } else {
    id = std::move(cleaned);
  }
  if (id != written) {
    // References are moved only when no earlier step already holds the written id and something
    // names it. Otherwise they stay with the earlier step. One entry for the old name is removed.
    if (!written.empty() && !used.contains(written) && ids.referenced.contains(written)) {
      renameStep(r.wf, written, id);
      // Nothing names the old id any more; the new one is named instead.
      ids.referenced.erase(ids.referenced.find(written));
      ids.referenced.insert(id);
    }
    r.wf.tasks[i].id = id;
    r.note("step %d is now called %q", position, id);
  }
  // Recording the final id makes a later step with the same name get a number.
  ids.used.insert(id);
}

void healKind(Task& t, Notes& note) {
  const std::string written = t.action_type;
  // Example: " Read-File " becomes "read_file" before the alias tables are searched.
  std::string kind = lower(base::TrimSpace(written));
  std::replace(kind.begin(), kind.end(), '-', '_');
  std::replace(kind.begin(), kind.end(), ' ', '_');

  const auto& file_ops = FileOpAliases();
  if (auto it = file_ops.find(kind); it != file_ops.end() || isFileOpName(kind)) {
    const std::string op = it != file_ops.end() ? it->second : kind;
    t.action_type = std::string(kFileOp);
    // An operation already given is kept; the kind only fills it in when missing.
    if (!t.payload.contains("operation")) t.payload["operation"] = op;
    note("step %q: kind %q read as a file step (%s)", t.id, written, op);
    return;
  }
  const auto& kinds = StepKindAliases();
  if (auto it = kinds.find(kind); it != kinds.end()) {
    t.action_type = it->second;
    note("step %q: kind %q read as %q", t.id, written, it->second);
    return;
  }
  const auto& browser = BrowserOpAliases();
  if (auto it = browser.find(kind); it != browser.end()) {
    const std::string& op = it->second;
    t.action_type = std::string(kBrowserOp);
    if (!t.payload.contains("operations")) {
      json one = {{"op", op}};
      // The keys are copied into the single operation and also stay in the payload. "text" is used
      // as the value only when no "value" key exists.
      for (const char* key : {"selector", "value", "url"}) {
        if (t.payload.contains(key)) one[key] = t.payload[key];
      }
      if (!one.contains("value") && t.payload.contains("text")) one["value"] = t.payload["text"];
      // An extract reads the page as it is and needs no operation list.
      if (op != "extract") t.payload["operations"] = json::array({std::move(one)});
    }
    note("step %q: kind %q read as a browser step (%s)", t.id, written, op);
    return;
  }
  // An unknown kind is still stored in its normalised form, so "Send Email" becomes "send_email".
  t.action_type = std::move(kind);
}

void healNotify(Task& t) {
  if (isBlank(t.target)) t.target = "stdout";
  // An existing message key, even an empty one, is left alone. Otherwise the first non-empty
  // string among the listed keys is copied, and that key stays too.
  if (t.payload.contains("message")) return;
  for (std::string_view key : {"text", "content", "body", "msg"}) {
    const std::string* s = stringAt(t.payload, key);
    if (s && !s->empty()) {
      t.payload["message"] = *s;
      return;
    }
  }
}

void healAICall(Task& t, Notes& note) {
  // A blank target is set to "local" without a note; a generic AI name gets one.
  if (isBlank(t.target) ||
      isOneOf(t.target, {"ai", "llm", "model", "default", "this_pc", "pc", "offline", "private"})) {
    const std::string old = t.target;
    t.target = "local";
    if (!isBlank(old)) note("step %q: AI %q read as the AI on this PC", t.id, old);
  }
  // Any prompt key already present, even an empty one, stops the search.
  if (t.payload.contains("prompt")) return;
  for (std::string_view key : {"message", "text", "question", "input", "content", "query"}) {
    const std::string* s = stringAt(t.payload, key);
    if (s && !s->empty()) {
      t.payload["prompt"] = *s;
      note("step %q: used %q as the question for the AI", t.id, key);
      return;
    }
  }
}

// A drop folder hands each new file to the recipe as {{item}}; its first read must read that.
void readDroppedFile(Task& t, Notes& note) {
  // healByKind calls this only for the recipe's first step. The trigger test ignores letter case,
  // and a target that already contains {{item}} anywhere is kept.
  if (!lower(base::TrimSpace(t.trigger)).starts_with("folder:")) return;
  const std::string op = operationOf(t);
  if (op != "read" && op != "read_document") return;
  if (contains(t.target, "{{item}}")) return;
  const std::string old = t.target;
  t.target = "{{item}}";
  note("step %q: a drop folder reads the dropped file, so it now reads {{item}} instead of %q",
       t.id, old);
}

const RE2& desktopPlaceholder() {
  // Case-insensitive, with spaces allowed inside the braces, as in "{{ Desktop }}".
  static const RE2 re(
      R"((?i)\{\{\s*(desktop|desktop_folder|desktop_path|desktopdir|user_desktop)\s*\}\})");
  return re;
}

const RE2& madeUpDesktop() {
  static const RE2 re(
      R"((?i)^[a-z]:[\\/]+users[\\/]+(?:\[?<?(?:\{\{\s*)?(?:username|user|user_name|your[ _-]?user[ _-]?name|yourusername|your[ _-]?name|yourname|you|name|me)(?:\s*\}\})?>?\]?)?[\\/]+(?:onedrive[\\/]+)?desktop(?:[\\/]+(.*))?$)");
  return re;
}

// Strips a leading "//" and puts https:// in front.
std::string withHTTPS(std::string_view address) {
  // No scheme check is made here; both callers return early or skip when hasWebScheme already
  // finds one.
  if (address.starts_with("//")) address.remove_prefix(2);
  return "https://" + std::string(address);
}

bool looksLikeHost(std::string_view s) {
  return !contains(s, " ") && !contains(s, "\\") && contains(s, ".");
}

}  // namespace

// Example: "C:\Users\<username>\Desktop\notes\a.txt" becomes "{{desktop_dir}}/notes/a.txt", and
// "C:\Users\YourName\Desktop" becomes "{{desktop_dir}}". Without a match, only the placeholder
// spellings change and spaces around the path are kept.
std::string fixDesktop(std::string_view target) {
  std::string out(target);
  RE2::GlobalReplace(&out, desktopPlaceholder(), "{{desktop_dir}}");
  std::string below;
  if (RE2::FullMatch(base::TrimSpace(out), madeUpDesktop(), &below)) {
    std::replace(below.begin(), below.end(), '\\', '/');
    return below.empty() ? "{{desktop_dir}}" : "{{desktop_dir}}/" + below;
  }
  return out;
}

void healFileOp(Task& t, Notes& note) {
  std::string op;
  // The first non-empty key in this order gives the operation. Other keys that hold it stay in the
  // payload.
  for (std::string_view key : {"operation", "op", "action", "mode", "type_of_operation"}) {
    const std::string* s = stringAt(t.payload, key);
    if (!s || s->empty()) continue;
    op = std::string(base::TrimSpace(*s));
    // A placeholder keeps its letter case, or it would name nothing.
    if (!contains(op, "{{")) op = lower(op);
    break;
  }
  const auto& aliases = FileOpAliases();
  if (auto it = aliases.find(op); it != aliases.end()) {
    note("step %q: file operation %q read as %q", t.id, op, it->second);
    op = it->second;
  }
  // With no operation at all, any of content, text, data or body makes it a write; otherwise it is
  // a read.
  if (op.empty()) {
    const bool content = has(t.payload, "content") || has(t.payload, "text") ||
                         has(t.payload, "data") || has(t.payload, "body");
    op = content ? "write" : "read";
    note("step %q: no file operation given, using %q", t.id, op);
  }
  // Written back every time, so the payload always ends with a lower-cased, de-aliased operation.
  t.payload["operation"] = op;

  // Only an array is moved, taken from the first listed key that holds one.
  if (op == "add_row" && !t.payload.contains("values")) {
    for (std::string_view key : {"content", "row", "data", "columns_values", "fields"}) {
      auto it = t.payload.find(key);
      if (it == t.payload.end() || !it->is_array()) continue;
      t.payload["values"] = std::move(*it);
      t.payload.erase(std::string(key));
      note("step %q: the row's values were under %q; moved them to values", t.id, key);
      break;
    }
  }

  auto saysNoFile = [](std::string_view s) {
    return isBlank(s) || isOneOf(s, {"stdout", "file", "none", "null"});
  };
  if (!saysNoFile(t.target)) return;
  for (std::string_view key : {"path", "file", "filename", "file_path", "filepath", "destination",
                               "output", "output_file", "save_to"}) {
    const std::string* s = stringAt(t.payload, key);
    // A value that itself says "no file" would be moved to the target again on every run.
    if (!s || saysNoFile(*s)) continue;
    t.target = *s;
    note("step %q: the file %q was in the wrong place; moved it to the target", t.id, *s);
    return;
  }
  // Only a write or an append gets a default file. Example: step "save_note" saves to
  // "{{proof_dir}}/save_note.txt". A read with no file keeps its target.
  if (op == "write" || op == "append") {
    t.target = "{{proof_dir}}/" + t.id + ".txt";
    note("step %q: no file was named, saving to %s", t.id, t.target);
  }
}

void healHTTP(Task& t, Notes& note) {
  std::string address(base::TrimSpace(t.target));
  if (address.empty()) {
    // Used only when the target is empty; the first non-blank key wins, and that key stays in the
    // payload.
    for (std::string_view key : {"url", "uri", "endpoint", "address", "link"}) {
      if (const std::string* s = nonBlankAt(t.payload, key)) {
        address = std::string(base::TrimSpace(*s));
        note("step %q: the web address was in the wrong place; moved it to the target", t.id);
        break;
      }
    }
  }
  if (!address.empty() && !contains(address, "{{") && !hasWebScheme(address) &&
      looksLikeHost(address)) {
    address = withHTTPS(address);
    note("step %q: added https:// to the web address", t.id);
  }

  const std::string l = lower(address);
  static constexpr std::string_view kCoinGecko = "https://api.coingecko.com/api/v3/simple/price";
  if (contains(l, "api.coingecko.com/api/v3/simple/price")) {
    std::string coin;
    // The coin is chosen by the first substring test that matches, in the order solana, ethereum,
    // bitcoin. The currency is eur whenever "eur" appears anywhere and usd otherwise.
    if (contains(l, "solana") || contains(l, "solusd") || contains(l, "=sol")) {
      coin = "solana";
    } else if (contains(l, "ethereum") || contains(l, "eth")) {
      coin = "ethereum";
    } else if (contains(l, "bitcoin") || contains(l, "btc")) {
      coin = "bitcoin";
    }
    const std::string currency = contains(l, "eur") ? "eur" : "usd";
    // The price address is rebuilt only when a coin was found and either ids= or vs_currencies= is
    // missing. Example: a price address with "?coin=btc" becomes
    // "...?ids=bitcoin&vs_currencies=usd".
    if (!coin.empty() && (!contains(l, "ids=") || !contains(l, "vs_currencies="))) {
      address = std::string(kCoinGecko) + "?ids=" + coin + "&vs_currencies=" + currency;
      note("step %q: cleaned up CoinGecko price URL for %s (%s)", t.id, coin, currency);
    }
  }

  // The test uses l, which was lower-cased before any price-address rewrite.
  if (!contains(address, "{{") &&
      (contains(l, ".firebaseio.com") || contains(l, ".firebasedatabase.app"))) {
    const std::size_t q = address.find('?');
    std::string base = address.substr(0, q);
    if (!lower(base).ends_with(".json")) {
      while (base.ends_with('/')) base.pop_back();
      // Trailing slashes are dropped and ".json" goes before any query, so a path ending
      // "users/?a=1" becomes "users.json?a=1".
      address = base + ".json" + (q == std::string::npos ? "" : address.substr(q));
      note("step %q: added .json to the Firebase address", t.id);
    }
  }
  t.target = address;

  if (const std::string* m = stringAt(t.payload, "method")) {
    std::string method(base::TrimSpace(*m));
    // A placeholder keeps its letter case, or it would name nothing.
    if (!contains(method, "{{")) {
      // ASCII upper-casing, so "post" becomes "POST".
      for (char& c : method) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    t.payload["method"] = std::move(method);
  } else {
    // A missing method defaults to GET.
    t.payload["method"] = "GET";
  }
}

void healCheckpointTarget(Task& t, Notes& note) {
  std::string_view target = base::TrimSpace(t.target);
  if (target.empty() || contains(target, "{{") || hasWebScheme(target)) return;
  std::string name = lower(target);
  const std::size_t b = name.find_first_not_of(" ./");
  // Spaces, dots and slashes are trimmed from both ends before the site-name lookup, so " ./name/
  // " is looked up as "name".
  name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(" ./") - b + 1);
  if (auto page = SignInPage(name)) {
    const std::string old = t.target;
    t.target = *page;
    note("step %q: %q is a site name; it now opens %s", t.id, old, *page);
    return;
  }
  if (looksLikeHost(target)) {
    t.target = withHTTPS(target);
    note("step %q: added https:// to the sign-in page address", t.id);
  }
}

// Collects every id named by an after: trigger (an exact, untrimmed prefix) or by a non-empty
// route. used starts empty and is filled by healID as healStep goes through the steps in order.
IDs idsOf(const Workflow& wf) {
  IDs ids;
  for (const Task& t : wf.tasks) {
    if (t.trigger.starts_with("after:")) ids.referenced.insert(t.trigger.substr(6));
    if (t.next) {
      for (const std::string* m : {&t.next->Always, &t.next->OnSuccess, &t.next->OnFailure}) {
        if (!m->empty()) ids.referenced.insert(*m);
      }
    }
  }
  return ids;
}

void healStep(Run& r, std::size_t i, IDs& ids) {
  // The id is healed first, so every later note names the step by its new id.
  healID(r, i, ids);
  Task& t = r.wf.tasks[i];
  // A payload of another kind than an object cannot be written back, so it counts as none.
  if (!t.payload.is_object()) t.payload = json::object();
  // The kind is settled before healByKind, whose choice of repairs depends on the normalised kind.
  healKind(t, r.note);

  // Applied to the target of every kind of step, not just file steps.
  const std::string desktop = fixDesktop(t.target);
  if (desktop != t.target) {
    r.note("step %q: %q is the Desktop with a made-up user name; it now saves to the real Desktop",
           t.id, t.target);
    t.target = desktop;
  }
  healByKind(r, i);
}

// Also called from the shape repairs after a step's kind has changed, so a changed step gets its
// new kind's repairs at once. Kinds not listed here are left unchanged.
void healByKind(Run& r, std::size_t i) {
  Task& t = r.wf.tasks[i];
  if (t.action_type == kNotify) {
    healNotify(t);
  } else if (t.action_type == kAICall) {
    healAICall(t, r.note);
  } else if (t.action_type == kFileOp) {
    healFileOp(t, r.note);
    if (i == 0) readDroppedFile(t, r.note);
  } else if (t.action_type == kHTTPRequest) {
    healHTTP(t, r.note);
  } else if (t.action_type == kBrowserOp || t.action_type == kHumanCheckpoint) {
    healCheckpointTarget(t, r.note);
  }
}

}  // namespace korvo::schema::heal
