// Healing of AI-written recipes: the note sink, the helpers the rule families share, and the
// passes. Included only by the heal*.cc files; everything else calls Workflow::Heal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "schema/workflow.h"

namespace korvo::schema::heal {

using nlohmann::json;

// Collects one sentence per repair, in the order the repairs are made.
class Notes {
 public:
  template <class... A>
  void operator()(std::string_view format, const A&... args) {
    list.push_back(base::Sprintf(format, args...));
  }
  std::vector<std::string> list;
};

// Loops inside loops are healed down to this depth; deeper ones are left as written, so a
// recipe nested without end cannot exhaust the stack (the runner refuses nesting beyond 8).
inline constexpr int kMaxLoopDepth = 24;

// One healing of one recipe (or of the steps inside a loop).
struct Run {
  Workflow& wf;
  Notes& note;
  int depth = 0;
  // Set for the steps of a loop: {{item}} is filled there, and the names of the steps around
  // the loop are known answers.
  bool inside_loop = false;
  std::set<std::string, std::less<>> outer_names;
};

// Heals the recipe, gives its notes.
std::vector<std::string> healWorkflow(Workflow& wf, int depth, bool inside_loop,
                                      const std::set<std::string, std::less<>>& outer_names);

// --- text -------------------------------------------------------------------------------------

std::string lower(std::string_view s);
bool isBlank(std::string_view s);
bool contains(std::string_view s, std::string_view part);
// The text, trimmed and lower-cased, equals one of the lower-case words.
bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words);
bool hasWebScheme(std::string_view s);  // http:// or https://, any case
// The text after the last slash or backslash.
std::string_view lastPart(std::string_view path);
// Cut to at most limit bytes followed by "..." when longer, never inside a UTF-8 character.
std::string cutForNote(std::string_view text, std::size_t limit);

// --- payload values (a value of an unexpected type counts as absent) ---------------------------

// The string member key of an object, or nullptr.
const std::string* stringAt(const json& obj, std::string_view key);
// The string member when it holds something other than white space, else nullptr.
const std::string* nonBlankAt(const json& obj, std::string_view key);
bool has(const json& obj, std::string_view key);
// The step's file operation ("operation"), trimmed and lower-cased; "" when none.
std::string operationOf(const Task& t);
// None of "content", "text", "data", "body" holds a string with anything but white space.
bool emptyContent(const json& payload);
// A JSON value written as text the way a template sees it: a string as it is, null as "".
std::string asText(const json& v);

void walkStrings(const json& v, const std::function<void(const std::string&)>& fn);
void fixAny(json& v, const std::function<std::string(const std::string&)>& fn);
void replaceStrings(json& v, std::string_view from, std::string_view to);

// --- placeholders: healing's own pattern, {{name}} with name of A-Z a-z 0-9 _ . - -------------

struct Placeholder {
  std::size_t begin = 0, end = 0;  // the whole {{...}} in the text
  std::string name;
};
std::vector<Placeholder> placeholders(std::string_view text);
bool hasPlaceholder(std::string_view text);
// The whole text (trimmed) is one placeholder; its name goes to *name when given.
bool isSinglePlaceholder(std::string_view text, std::string* name = nullptr);
// The part before the first dot (the whole name when it has none or begins with one), and after.
std::string_view rootOf(std::string_view name);
std::string_view restOf(std::string_view name);

// --- the recipe as a data flow ----------------------------------------------------------------

bool makesAnswer(const Task& t);
std::string producerFor(const Workflow& wf, std::size_t i);
std::string prevProducer(const Workflow& wf, std::size_t i);
bool answerIsJSON(const Workflow& wf, std::string_view name);
bool isDocumentRead(const Workflow& wf, std::string_view name);
bool hasItem(const Workflow& wf);
std::string uniqueID(const Workflow& wf, std::string_view base);
bool looksLikePath(std::string_view text);
std::string normName(std::string_view name);
bool isDocumentField(std::string_view name);

// The trigger a step inserted before t takes over: t's own, except one that names t itself
// (which would name another step once copied).
std::string inheritedTrigger(const Task& t);
// A new step with an object payload.
Task newStep(std::string id, std::string_view kind, std::string trigger, std::string target,
             json payload);

// --- the file system, seen only through the path policy ---------------------------------------

enum class Seen : std::uint8_t { kRefused, kMissing, kFile, kFolder, kOther };
// What is at the path now. Refused by the path policy: kRefused. FIFOs, devices and sockets are
// kOther and are never opened.
Seen lookAt(std::string_view path);
// The names of the regular files in a folder (not those beginning with "."), at most limit of
// them; nullopt when the folder may not or cannot be read, or holds more than limit entries.
std::optional<std::vector<std::string>> filesIn(std::string_view folder, std::size_t limit);

// --- the rule families -------------------------------------------------------------------------

// The ids seen so far while the steps are healed one at a time.
struct IDs {
  std::set<std::string> used;
  // The next number to try after a repeated name, so ten thousand repeats stay linear.
  std::map<std::string, int, std::less<>> next_number;
  // Names that some after: trigger or routing mentions: only those are worth renaming.
  std::set<std::string, std::less<>> referenced;
};
IDs idsOf(const Workflow& wf);

// Names, kinds and targets: one step at a time.
void healStep(Run& r, std::size_t i, IDs& ids);
// The repairs of the step's kind; also run when a later pass gives a step another kind.
void healByKind(Run& r, std::size_t i);
void healFileOp(Task& t, Notes& note);
void healHTTP(Task& t, Notes& note);
void healCheckpointTarget(Task& t, Notes& note);
std::string fixDesktop(std::string_view target);

// Triggers, step shapes and sign-in steps.
void healTriggers(Run& r);
// A file step that reads a web address becomes a web request; true when it did.
bool readsWebAddress(Run& r, std::size_t i);
void healStepShapes(Run& r);
void pageFromCheckpoint(Run& r);
void shareSignIn(Run& r);

// Named paths, pointless moves and conditions.
void useNamedPaths(Run& r);
void dropPointlessMoves(Run& r);
void cleanConditions(Run& r);

// Data flow between steps.
void askForMissingFields(Run& r);
void fillEmptyWrites(Run& r);
void splitReadThenSave(Run& r);
void fetchBeforeSave(Run& r);
void feedDocumentToAI(Run& r);
void fixReferences(Run& r);

}  // namespace korvo::schema::heal
