// The healing driver, with the one table of passes in the order they run, and the helpers the
// rule families share (text, payload values, placeholders, the recipe as a data flow).
#include "schema/heal.h"

#include <algorithm>
#include <re2/re2.h>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"

namespace korvo::schema {
namespace heal {
namespace {

// One entry of the pass table: a label and the function healWorkflow calls with the shared Run,
// which that function changes in place.
struct Pass {
  std::string_view name;
  void (*run)(Run&);
};

// The recipe-wide passes, in the order they run after the per-step repairs. Order matters:
// shapes come before paths (a run_script may become a file step), conditions before the data
// flow (a check step is a producer), and the sign-in passes last, once every target is final.
constexpr Pass kPasses[] = {
    {"healTriggers", healTriggers},       {"healStepShapes", healStepShapes},
    {"useNamedPaths", useNamedPaths},     {"dropPointlessMoves", dropPointlessMoves},
    {"cleanConditions", cleanConditions}, {"askForMissingFields", askForMissingFields},
    {"fillEmptyWrites", fillEmptyWrites}, {"splitReadThenSave", splitReadThenSave},
    {"fetchBeforeSave", fetchBeforeSave}, {"feedDocumentToAI", feedDocumentToAI},
    {"fixReferences", fixReferences},     {"pageFromCheckpoint", pageFromCheckpoint},
    {"shareSignIn", shareSignIn},
};

// Compiled once, on first use. Group 1 is the name without the braces or the spaces around it, so
// "{{ bill.total }}" gives "bill.total". A name holding any other character, such as a space
// inside it, is not a placeholder here.
const RE2& placeholderPattern() {
  static const RE2 re(R"(\{\{\s*([A-Za-z0-9_.\-]+)\s*\}\})");
  return re;
}

const RE2& documentFieldPattern() {
  // Case-insensitive and anchored at both ends: "Total" and "DUE_DATE" match, but "total_amount"
  // and "the total" do not.
  static const RE2 re(
      R"((?i)^(total|amount|amount_due|total_due|balance|price|cost|date|due_date|invoice_date|vendor|company|name|sender|recipient|address|number|invoice_number|account|account_number|phone|email|subject|title|summary|tax|subtotal|currency|reference)$)");
  return re;
}

// The first step whose id or store_as is the name, or nullptr.
const Task* stepNamed(const Workflow& wf, std::string_view name) {
  // Both the id and store_as are compared. When names repeat, the earliest step wins.
  for (const Task& t : wf.tasks) {
    if (t.id == name || t.output.store_as == name) return &t;
  }
  return nullptr;
}

}  // namespace

// Every step gets its per-step repairs first, by index, and then each recipe-wide pass runs once
// in table order. The Run holds references to wf and to one Notes, so every repair changes the
// recipe in place and adds to the same list. outer_names is copied into the Run.
std::vector<std::string> healWorkflow(Workflow& wf, int depth, bool inside_loop,
                                      const std::set<std::string, std::less<>>& outer_names) {
  Notes note;
  Run r{.wf = wf,
        .note = note,
        .depth = depth,
        .inside_loop = inside_loop,
        .outer_names = outer_names};
  // A name that is empty or only white space counts as missing. Once a name is set, a later
  // healing keeps it and adds no note.
  if (isBlank(wf.workflow_id)) {
    wf.workflow_id = "my_korvo";
    note("gave the recipe a name");
  }
  IDs ids = idsOf(wf);
  // healStep gets the same IDs for every step, so what it records for one step is seen when it
  // heals the next.
  for (std::size_t i = 0; i < wf.tasks.size(); ++i) healStep(r, i, ids);
  for (const Pass& pass : kPasses) pass.run(r);
  return std::move(note.list);
}

// --- text ---------------------------------------------------------------------------------------

std::string lower(std::string_view s) { return base::ToLower(s); }

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The words must already be lower-case, because only the text is trimmed and lowered: " None "
// matches {"none"}, but nothing matches {"None"}.
bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string l = lower(base::TrimSpace(text));
  return std::find(words.begin(), words.end(), l) != words.end();
}

bool hasWebScheme(std::string_view s) {
  return base::HasPrefixFoldASCII(s, "http://") || base::HasPrefixFoldASCII(s, "https://");
}

// Both separators count: "C:\docs\bill.pdf" gives "bill.pdf". Text with no separator is returned
// whole, and a trailing slash gives an empty part.
std::string_view lastPart(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string cutForNote(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Take "abcdé" with a limit of 5, where é fills bytes 4 and 5. Byte 5 is a continuation byte
  // (10xxxxxx), so cut falls back to 4 and the result is "abcd...". The kept part can therefore be
  // shorter than the limit.
  std::size_t cut = limit;
  // Step back over continuation bytes so the last character is whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// --- payload values ------------------------------------------------------------------------------

const std::string* stringAt(const json& obj, std::string_view key) {
  // A non-object, a missing key and a non-string value all give nullptr. The pointer refers to the
  // string stored inside obj, so it stays valid only while that member is neither replaced nor
  // erased.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* nonBlankAt(const json& obj, std::string_view key) {
  const std::string* s = stringAt(obj, key);
  return s && !isBlank(*s) ? s : nullptr;
}

bool has(const json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

std::string operationOf(const Task& t) {
  const std::string* op = stringAt(t.payload, "operation");
  return op ? lower(base::TrimSpace(*op)) : std::string();
}

// A non-string value, such as an object under "data", counts as empty, because nonBlankAt rejects
// it.
bool emptyContent(const json& payload) {
  for (std::string_view key : {"content", "text", "data", "body"}) {
    if (nonBlankAt(payload, key)) return false;
  }
  return true;
}

std::string asText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return base::WriteJSON(v);
}

// The walk goes depth first through arrays and object values. Object keys are never passed to fn.
void walkStrings(const json& v, const std::function<void(const std::string&)>& fn) {
  if (v.is_string()) {
    fn(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (const json& m : v) walkStrings(m, fn);
  }
}

// Each string is replaced by what fn returns, visited in the same order walkStrings uses. Keys and
// non-string values stay as they are.
void fixAny(json& v, const std::function<std::string(const std::string&)>& fn) {
  if (v.is_string()) {
    v = fn(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (json& m : v) fixAny(m, fn);
  }
}

void replaceStrings(json& v, std::string_view from, std::string_view to) {
  // An empty search text would match at every position without pos ever advancing. Matches are
  // taken left to right without overlap: in "aaa", replacing "aa" with "b" gives "ba".
  if (from.empty()) return;
  fixAny(v, [&](const std::string& s) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(s, pos, hit - pos).append(to);
    }
    return out.append(s, pos);
  });
}

// --- placeholders --------------------------------------------------------------------------------

std::vector<Placeholder> placeholders(std::string_view text) {
  std::vector<Placeholder> out;
  if (!contains(text, "{{")) return out;
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (pos < text.size() &&
         placeholderPattern().Match(text, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    // The match views point into text, so pointer differences give byte offsets: "Hi {{ a.b }}!"
    // yields begin 3, end 12 and name "a.b". Every match is at least four bytes long, so pos
    // always advances and the results come out in order without overlap.
    const std::size_t begin = match[0].data() - text.data();
    out.push_back({begin, begin + match[0].size(), std::string(match[1])});
    pos = begin + match[0].size();
  }
  return out;
}

bool hasPlaceholder(std::string_view text) { return !placeholders(text).empty(); }

bool isSinglePlaceholder(std::string_view text, std::string* name) {
  std::string inner;
  // The name cannot contain braces or spaces, so trimmed text holding anything besides one
  // placeholder fails; "{{x}} and {{y}}" is not single.
  if (!RE2::FullMatch(base::TrimSpace(text), placeholderPattern(), &inner)) return false;
  if (name) *name = std::move(inner);
  return true;
}

// For "bill.total.amount" the root is "bill" and the rest is "total.amount". For ".x" the root is
// ".x" and the rest is empty.
std::string_view rootOf(std::string_view name) {
  std::size_t dot = name.find('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string_view restOf(std::string_view name) {
  std::size_t dot = name.find('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

// --- the recipe as a data flow -------------------------------------------------------------------

bool makesAnswer(const Task& t) {
  // Notify steps, and file steps that only write, append, add rows, delete, copy or move, give
  // nothing later steps can use. Every other step counts as making an answer, including a file
  // step with no operation.
  if (t.action_type == kNotify) return false;
  if (t.action_type == kFileOp) {
    const std::string op = operationOf(t);
    for (std::string_view quiet : {"write", "append", "add_row", "delete", "copy", "move"}) {
      if (op == quiet) return false;
    }
  }
  return true;
}

std::string producerFor(const Workflow& wf, std::size_t i) {
  const Task& t = wf.tasks[i];
  if (!makesAnswer(t)) return "";
  return t.output.store_as.empty() ? t.id : t.output.store_as;
}

std::string prevProducer(const Workflow& wf, std::size_t i) {
  // The scan runs from i-1 down to 0. The min keeps an index past the end in range, and an i of 0
  // gives "".
  for (std::size_t j = std::min(i, wf.tasks.size()); j-- > 0;) {
    std::string p = producerFor(wf, j);
    if (!p.empty()) return p;
  }
  return "";
}

bool answerIsJSON(const Workflow& wf, std::string_view name) {
  // Every step named by its id or store_as is checked in order. The first one of the three kinds
  // below decides, and a named step of any other kind lets the scan go on.
  for (const Task& t : wf.tasks) {
    if (t.id != name && t.output.store_as != name) continue;
    if (t.action_type == kAICall) {
      // An AI answer counts as JSON when "json", in any case, appears in the prompt or the system
      // text.
      std::string words =
          lower(asText(t.payload.is_object() && t.payload.contains("prompt") ? t.payload["prompt"]
                                                                             : json()) +
                " " +
                asText(t.payload.is_object() && t.payload.contains("system") ? t.payload["system"]
                                                                             : json()));
      return contains(words, "json");
    }
    if (t.action_type == kFileOp) {
      const std::string op = operationOf(t);
      if (op == "read_json" || op == "read_csv") return true;
      // A file step counts as JSON for read_json and read_csv, or when its target ends in ".json"
      // whatever the operation.
      return lower(base::TrimSpace(t.target)).ends_with(".json");
    }
    if (t.action_type == kHTTPRequest) return true;
  }
  return false;
}

bool isDocumentRead(const Workflow& wf, std::string_view name) {
  // Unlike answerIsJSON, only the first step with the name is considered. For a web request, only
  // a boolean true for strip_html counts.
  const Task* t = stepNamed(wf, name);
  if (!t) return false;
  if (t->action_type == kFileOp) {
    const std::string op = operationOf(*t);
    return op == "read" || op == "read_document";
  }
  if (t->action_type == kHTTPRequest) {
    return t->payload.is_object() && t->payload.contains("strip_html") &&
           t->payload["strip_html"].is_boolean() && t->payload["strip_html"].get<bool>();
  }
  return false;
}

bool hasItem(const Workflow& wf) {
  // Items exist when the recipe says they are given, when any step is a for-each loop, or when any
  // trigger, trimmed and in any case, begins with "folder:".
  if (wf.ItemsGiven) return true;
  for (const Task& t : wf.tasks) {
    if (t.action_type == kForEach) return true;
    if (lower(base::TrimSpace(t.trigger)).starts_with("folder:")) return true;
  }
  return false;
}

std::string uniqueID(const Workflow& wf, std::string_view base) {
  std::unordered_set<std::string_view> ids;
  for (const Task& t : wf.tasks) ids.insert(t.id);
  std::string id(base);
  // This checks against ids only: with "find_total" and "find_total_2" taken, the result is
  // "find_total_3". The views point into wf, which does not change during the call.
  for (int n = 2; ids.contains(id); ++n) id = std::string(base) + "_" + std::to_string(n);
  return id;
}

bool looksLikePath(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (contains(t, "\n") || t.size() >= 300) return false;
  // Text that spans lines, or is 300 bytes or longer, is never a path. Otherwise the text needs
  // ":\" or ":/" or must begin with a placeholder, and its last part must hold a dot:
  // "C:\docs\bill.pdf" and "{{folder}}/out.txt" pass, but "bill.pdf" alone does not.
  const bool pathy = contains(t, ":\\") || contains(t, ":/") || t.starts_with("{{");
  return pathy && contains(lastPart(t), ".");
}

std::string normName(std::string_view name) {
  std::string n = lower(name);
  // Each ending is tried once, in list order: "Invoice_Data_Step" loses "_step" and then "_data",
  // because that ending comes later in the list. What remains, "invoice", then has its spaces,
  // dashes and underscores removed.
  for (std::string_view ending : {"_step", "-step", "_task", "_result", "_output", "_data"}) {
    if (n.ends_with(ending)) n.resize(n.size() - ending.size());
  }
  std::erase_if(n, [](char c) { return c == '_' || c == '-' || c == ' '; });
  return n;
}

bool isDocumentField(std::string_view name) { return RE2::FullMatch(name, documentFieldPattern()); }

std::string inheritedTrigger(const Task& t) {
  return base::TrimSpace(t.trigger) == t.id ? std::string() : t.trigger;
}

Task newStep(std::string id, std::string_view kind, std::string trigger, std::string target,
             json payload) {
  return Task{.id = std::move(id),
              .trigger = std::move(trigger),
              .action_type = std::string(kind),
              .target = std::move(target),
              .payload = std::move(payload)};
}

}  // namespace heal

std::vector<std::string> Workflow::Heal() {
  // A repair late in the pipeline can make a step that an earlier pass would repair (a read
  // whose new target names a folder, a step whose new kind has repairs of its own). The
  // pipeline therefore runs again while it still finds something, a few times at most, so that
  // a healed recipe heals to itself: recipes are healed again on every run.
  constexpr int kMaxRounds = 4;
  // The loop stops after a round that makes no notes, or after four rounds in all. The notes of
  // every round are kept in order. For example, rounds giving 5 notes, then 1, then 0 run three
  // times and return 6 notes.
  std::vector<std::string> notes = heal::healWorkflow(*this, 0, false, {});
  std::size_t last = notes.size();
  for (int round = 1; round < kMaxRounds && last > 0; ++round) {
    std::vector<std::string> more = heal::healWorkflow(*this, 0, false, {});
    last = more.size();
    for (std::string& n : more) notes.push_back(std::move(n));
  }
  return notes;
}

}  // namespace korvo::schema
