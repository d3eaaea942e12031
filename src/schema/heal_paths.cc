// Healing of paths and conditions: the files and folders the person named, moves of a file onto
// itself, and run conditions the engine cannot evaluate. Also the one place where healing looks
// at the file system, always through the path policy.
#include <filesystem>
#include <re2/re2.h>
#include <system_error>

#include "base/text.h"
#include "pathguard/pathguard.h"
#include "schema/heal.h"
#include "sysutil/fspath.h"

namespace korvo::schema::heal {
namespace {

namespace fs = std::filesystem;

// Trimmed, backslashes as slashes, repeated slashes and a trailing one dropped, lower-cased: two
// spellings of one path compare equal.
std::string cleanPath(std::string_view path) {
  std::string out;
  for (char c : base::TrimSpace(path)) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // The size test keeps a lone "/" as it is instead of emptying it.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return lower(out);
}

// The hints that the file system shows to be a folder or a regular file, in the order they were
// given; hints that are missing, refused by the path policy or of another type are left out.
struct NamedPaths {
  std::vector<std::string> folders, files;
};

// Duplicates are not merged, so one folder named twice counts as two folders, and useNamedPaths
// then no longer treats it as the single named folder.
NamedPaths namedPaths(const std::vector<std::string>& hints) {
  NamedPaths named;
  for (const std::string& h : hints) {
    const std::string p(base::TrimSpace(h));
    if (p.empty()) continue;
    switch (lookAt(p)) {
      case Seen::kFolder:
        named.folders.push_back(p);
        break;
      case Seen::kFile:
        named.files.push_back(p);
        break;
      default:
        break;
    }
  }
  return named;
}

// An exact, case-sensitive comparison against each word.
bool isAnyOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// The trimmed path as the drop-pointless-moves rule compares it.
std::string normalised(std::string_view path) {
  // Unlike cleanPath, repeated and trailing slashes are kept, so "a/b/" and "a/b" stay different
  // here.
  std::string out(base::TrimSpace(path));
  std::replace(out.begin(), out.end(), '\\', '/');
  return lower(out);
}

// Matches a condition that only compares two number literals, such as "3 > 2" or "-1.5 <= 0".
// cleanConditions keeps such a condition unchanged.
const RE2& numberComparison() {
  static const RE2 re(R"(^\s*-?\d+(?:\.\d+)?\s*(?:==|!=|<=|>=|<|>)\s*-?\d+(?:\.\d+)?\s*$)");
  return re;
}

// Case-insensitive exists(...) or file_exists(...), found anywhere in the text. The optional
// quotes sit outside the captured group, so file_exists("C:/in/a.txt") captures C:/in/a.txt. The
// capture stops at the first ")" or quote.
const RE2& fileExistsCall() {
  static const RE2 re(R"re((?i)(?:file_)?exists\(\s*["']?([^)"']+?)["']?\s*\))re");
  return re;
}

// Flags &&, ||, =>, a method called on a placeholder's result such as "}}.trim(", "}}.length", and
// calls to the listed methods. A condition joined with && is therefore dropped as program code.
const RE2& programCode() {
  static const RE2 re(
      R"(&&|\|\||=>|\}\}\s*\.\s*[A-Za-z_]+\s*\(|\}\}\.length|\.(every|map|filter|includes|lower|startsWith|endsWith|some)\s*\()");
  return re;
}

// Conditions also use {{session:KEY}}; the colon is allowed here so that such a condition is
// seen to refer to something.
const RE2& conditionPlaceholder() {
  // Captures the name between the braces. Spaces inside a name are not allowed, so "{{a b}}" does
  // not match.
  static const RE2 re(R"(\{\{\s*([A-Za-z0-9_.:\-]+)\s*\}\})");
  return re;
}

// A plain substring test, so any "<" or ">" anywhere in the text counts as an operator.
bool hasConditionOperator(std::string_view c) {
  for (std::string_view op : {"==", "!=", ">=", "<=", ">", "<"}) {
    if (contains(c, op)) return true;
  }
  return false;
}

// known: the ids and store_as names of the steps before position i.
bool refersToNothingAt(const Run& r, std::size_t i, std::string_view c,
                       const std::set<std::string, std::less<>>& known) {
  // {{item}} and {{item_...}} names are only supplied when the step runs inside a loop or when the
  // recipe's first step is triggered by a folder.
  const bool item_based =
      r.inside_loop ||
      (!r.wf.tasks.empty() && lower(base::TrimSpace(r.wf.tasks[0].trigger)).starts_with("folder:"));
  re2::StringPiece input(c.data(), c.size());
  std::string name;
  // Returns false as soon as one placeholder is found to name something. It returns true only when
  // no placeholder does, and also when the braces match no placeholder at all, as in "{{ a b }}".
  while (RE2::FindAndConsume(&input, conditionPlaceholder(), &name)) {
    const std::size_t cut = name.find_first_of(".:");
    // The root is the part before the first "." or ":", so "session:token" gives "session" and
    // "step1.text" gives "step1". A name that starts with "." or ":" is kept whole.
    const std::string root = cut == std::string::npos || cut == 0 ? name : name.substr(0, cut);
    const bool item_root = root == "item" || root.starts_with("item_");
    // Outside an item-based recipe an item name is passed over, even if a step happens to have
    // that name.
    if (item_root && !item_based) continue;
    if (known.contains(root) || r.outer_names.contains(root)) return false;
    // Built-in names are tested both whole and by their root, but never for item roots.
    if (!item_root && (IsBuiltinPlaceholderName(name) || IsBuiltinPlaceholderName(root))) {
      return false;
    }
    if (IsPlaceholderRoot(lower(root))) return false;
    if (item_based && item_root) return false;
    // A name that begins with prev_output refers to something only from the second step on.
    if (i > 0 && name.size() > 10 && name.starts_with("prev_output")) return false;
  }
  return true;
}

// cleanConditions treats an empty run_if as no condition and skips it.
void dropCondition(Task& t) { t.run_if.clear(); }

}  // namespace

// The policy is asked first, so a refused path is reported as kRefused without the file system
// being touched. Any error from status(), such as a permission failure, counts as missing.
// status() follows links, so a link to a file is reported as kFile.
Seen lookAt(std::string_view path) {
  auto resolved = pathguard::CheckPath(path, pathguard::PathUse::kRead);
  if (!resolved) return Seen::kRefused;
  std::error_code ec;
  // status() asks the file system about the entry without opening it, so a FIFO never blocks.
  const fs::file_status st = fs::status(sysutil::ToPath(*resolved), ec);
  if (ec || st.type() == fs::file_type::not_found) return Seen::kMissing;
  if (st.type() == fs::file_type::regular) return Seen::kFile;
  if (st.type() == fs::file_type::directory) return Seen::kFolder;
  return Seen::kOther;
}

// Returns the bare names, not paths, of the regular files that sit directly in the folder, leaving
// out names that start with ".". An empty folder gives an empty list. It returns nullopt when the
// policy refuses the folder, the folder cannot be opened, iteration fails, or there are more
// entries than limit. Every entry, including folders and hidden files, counts toward limit: with a
// limit of 10000, the 10001st entry gives nullopt.
std::optional<std::vector<std::string>> filesIn(std::string_view folder, std::size_t limit) {
  auto resolved = pathguard::CheckPath(folder, pathguard::PathUse::kRead);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(sysutil::ToPath(*resolved), ec);
  if (ec) return std::nullopt;
  std::vector<std::string> files;
  std::size_t seen = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || ++seen > limit) return std::nullopt;
    const std::string name = sysutil::FromPath(it->path().filename());
    if (name.starts_with(".")) continue;
    std::error_code type_ec;
    // An entry whose type cannot be read is skipped rather than failing the whole listing.
    if (it->is_regular_file(type_ec) && !type_ec) files.push_back(name);
  }
  // A failed increment ends the loop at the end iterator, so its error is only seen here.
  if (ec) return std::nullopt;
  return files;
}

void useNamedPaths(Run& r) {
  if (r.wf.PathHints.empty()) return;
  const NamedPaths named = namedPaths(r.wf.PathHints);
  // Exactly one named folder. File hints have no effect on the loop and list branches.
  const bool one_folder = named.folders.size() == 1;
  for (Task& t : r.wf.tasks) {
    const std::string op = operationOf(t);
    if (t.action_type == kForEach && one_folder) {
      const std::string& folder = named.folders[0];
      // A templated target is left alone, as is a target that already names the folder in another
      // spelling, for example "C:\In\" and "c:/in".
      if (contains(t.target, "{{") || cleanPath(t.target) == cleanPath(folder)) continue;
      r.note("step %q went through %q; it now goes through the folder you named, %s", t.id,
             t.target, folder);
      t.target = folder;
    } else if (t.action_type == kFileOp && op == "list" && one_folder) {
      const std::string& folder = named.folders[0];
      bool has_folder = false;
      for (std::string_view key : {"folder", "directory", "dir", "path", "source"}) {
        // Any non-blank folder-like key means the list already has its own folder.
        has_folder = has_folder || nonBlankAt(t.payload, key);
      }
      if (has_folder || cleanPath(t.target) == cleanPath(folder)) continue;
      // A last part without a dot is taken to be a folder and replaced. A target like "report.txt"
      // stays, and the named folder is put in the payload instead.
      if (!contains(lastPart(t.target), ".")) {
        r.note("step %q listed %q; it now lists the folder you named, %s", t.id, t.target, folder);
        t.target = folder;
      } else {
        t.payload["folder"] = folder;
        r.note("step %q had no folder to list; it now lists the folder you named, %s", t.id,
               folder);
      }
    } else if (t.action_type == kFileOp &&
               isAnyOf(op, {"move", "read", "copy", "exists", "read_csv", "read_json",
                            "read_document"})) {
      const std::string target(base::TrimSpace(t.target));
      // These are the files a loop hands to its steps, so they are never redirected.
      if (target.empty() || target == "{{item}}" || target.starts_with("{{item_")) continue;
      const bool templated = contains(target, "{{");
      // With exactly one named file and no named folder, an untemplated target is pointed at that
      // file whether it exists or not. The continue also skips the name search below.
      if (!templated && named.files.size() == 1 && named.folders.empty()) {
        const std::string& file = named.files[0];
        if (cleanPath(target) != cleanPath(file)) {
          r.note("step %q used %q; it now uses the file you named, %s", t.id, t.target, file);
          t.target = file;
        }
        continue;
      }
      // A path the policy refuses is not looked at, so it is never taken to be missing.
      if (!templated && lookAt(target) != Seen::kMissing) continue;
      // A templated target reaches this point too. Its last part, for example "a.csv" from
      // "{{dir}}/a.csv", is what gets compared.
      const std::string name = lower(lastPart(target));
      for (const std::string& file : named.files) {
        // The comparison is case-insensitive on the file name alone, and the first matching hint
        // in the given order wins.
        if (lower(lastPart(file)) != name || cleanPath(file) == cleanPath(target)) continue;
        r.note("step %q read %q, which is not there; it now reads the file you named, %s", t.id,
               t.target, file);
        t.target = file;
        break;
      }
    }
  }
}

// Walks the steps once, keeping in saved the normalised target of each write, append and add_row
// seen so far. A move or copy is removed when its two paths are equal, or when it lands on an
// earlier saved file from a path with the same name. Only steps that come earlier in the list
// count as saved.
void dropPointlessMoves(Run& r) {
  auto& tasks = r.wf.tasks;
  std::set<std::string> saved;
  for (std::size_t i = 0; i < tasks.size();) {
    Task& t = tasks[i];
    const std::string op = operationOf(t);
    if (t.action_type == kFileOp && (op == "move" || op == "copy")) {
      std::string other_key, other;
      // The first non-empty key in this order wins. A step with both destination and source
      // therefore uses destination, and its target is taken as the source.
      for (std::string_view key : {"destination", "to", "content", "source"}) {
        const std::string* s = stringAt(t.payload, key);
        if (!s || s->empty()) continue;
        other_key = key;
        other = *s;
        break;
      }
      if (!other_key.empty()) {
        // The target is the source unless the other path was given as the source.
        const bool other_is_source = other_key == "source";
        const std::string src = normalised(other_is_source ? other : t.target);
        // Example: target "C:\Out\a.txt" and destination "c:/out/a.txt" both become
        // "c:/out/a.txt", so the step is dropped.
        const std::string dst = normalised(other_is_source ? t.target : other);
        // Copying a saved file somewhere else is a backup and stays; only a move or copy onto
        // the saved file from a path of the same name is pointless.
        const bool pointless =
            src == dst || (saved.contains(dst) && lastPart(src) == lastPart(dst));
        if (pointless) {
          r.note("step %q only moved the file onto where it is already saved; it was left out",
                 t.id);
          // Routing that named the dropped step goes where the dropped step would have gone.
          std::string then;
          // The route is the dropped step's own Always target, or else the id of the step after
          // it. When it was the last step with no Always, routes that named it become empty.
          if (t.next && !t.next->Always.empty()) {
            then = t.next->Always;
          } else if (i + 1 < tasks.size()) {
            then = tasks[i + 1].id;
          }
          const std::string gone = t.id;
          // i is not advanced, because the following step now sits at i.
          tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
          for (Task& o : tasks) {
            if (!o.next) continue;
            for (std::string* m : {&o.next->Always, &o.next->OnSuccess, &o.next->OnFailure}) {
              if (*m == gone) *m = then;
            }
          }
          continue;
        }
      }
    }
    if (t.action_type == kFileOp && (op == "write" || op == "append" || op == "add_row")) {
      // Recorded only after the move check, so a step is never compared with its own write.
      saved.insert(normalised(t.target));
    }
    ++i;
  }
}

// The checks run in a fixed order: a multi-line or compound condition, a comparison of two numbers
// (kept), a condition with no placeholder (an exists call becomes a check step, anything else is
// dropped), a condition on the step's own answer, program code, no operator, and names that
// nothing earlier makes. The first check that applies decides.
void cleanConditions(Run& r) {
  auto& tasks = r.wf.tasks;
  // Names of the steps before i, kept as i moves on so that long recipes stay linear.
  std::set<std::string, std::less<>> known;
  std::size_t known_upto = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // After a check step has been inserted, this catch-up adds both the check step and the step it
    // guards before the next condition is tested.
    for (; known_upto < i; ++known_upto) {
      known.insert(tasks[known_upto].id);
      if (!tasks[known_upto].output.store_as.empty())
        known.insert(tasks[known_upto].output.store_as);
    }
    Task& t = tasks[i];
    const std::string c(base::TrimSpace(t.run_if));
    if (c.empty()) continue;
    // Shortened to 60 for the notes only. The check-step note shows the whole condition.
    const std::string shown = cutForNote(c, 60);
    if (c.find_first_of("\n\r;") != std::string::npos) {
      dropCondition(t);
      r.note("step %q had a multi-line or compound condition (%q); it was removed", t.id, shown);
      continue;
    }
    if (RE2::FullMatch(c, numberComparison())) continue;
    if (!contains(c, "{{")) {
      std::string path;
      if (!RE2::PartialMatch(c, fileExistsCall(), &path)) {
        dropCondition(t);
        r.note("step %q had a condition that refers to nothing (%q); it was removed", t.id, shown);
        continue;
      }
      // uniqueID takes "check_exists" as its base name.
      const std::string id = uniqueID(r.wf, "check_exists");
      Task check = newStep(id, kFileOp, inheritedTrigger(t), std::string(base::TrimSpace(path)),
                           json{{"operation", "exists"}});
      dropCondition(t);
      const std::string op = operationOf(t);
      if (t.action_type == kFileOp && (op == "write" || op == "append") &&
          emptyContent(t.payload)) {
        t.payload["content"] = "{{" + id + "}}";
      } else {
        t.run_if = "{{" + id + "}} == true";
      }
      t.trigger = "after:" + id;
      r.note(
          "step %q used a check Quen Engine does not have (%s); a new step %q checks whether the file exists",
          t.id, c, id);
      // Inserted just before the step. Incrementing i keeps i on the original step, which has now
      // moved to i+1, so the loop's own increment moves past it.
      tasks.insert(tasks.begin() + static_cast<std::ptrdiff_t>(i), std::move(check));
      ++i;
      continue;
    }
    const std::string own = "{{" + t.id;
    const std::string& store = t.output.store_as;
    const bool on_own_answer =
        contains(c, own + "}}") || contains(c, own + ".") ||
        (!store.empty() && (contains(c, "{{" + store + "}}") || contains(c, "{{" + store + ".")));
    if (on_own_answer) {
      dropCondition(t);
      r.note("step %q had a condition on its own answer, which it cannot have yet; it was removed",
             t.id);
      continue;
    }
    if (RE2::PartialMatch(c, programCode())) {
      dropCondition(t);
      r.note(
          "step %q had a condition written as program code, which Quen Engine does not run; it was removed",
          t.id);
      continue;
    }
    // A lone placeholder such as "{{ok}}" is allowed without an operator.
    if (!hasConditionOperator(c) && !isSinglePlaceholder(c)) {
      dropCondition(t);
      r.note("step %q had a condition with no comparison operator (%q); it was removed", t.id,
             shown);
      continue;
    }
    if (refersToNothingAt(r, i, c, known)) {
      dropCondition(t);
      r.note("step %q had a condition about something no earlier step makes (%q); it was removed",
             t.id, shown);
    }
  }
}

}  // namespace korvo::schema::heal
