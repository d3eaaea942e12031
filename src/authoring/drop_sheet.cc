// Drop-folder spreadsheet recipes and their naming helpers.
#include "authoring/drop_sheet.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <re2/re2.h>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "pathguard/pathguard.h"
#include "recipes/korvos.h"
#include "schema/workflow.h"
#include "sysutil/files.h"
#include "sysutil/paths.h"
#include "workspace/workspace.h"

namespace korvo::authoring {
namespace {

using nlohmann::ordered_json;

// The most columns a drop-folder sheet may have; dropSheetKorvo refuses more after blank and
// duplicate names are dropped.
constexpr std::size_t kMaxColumns = 20;
// Longest name safeDroppedName gives back; longer names are cut while their extension is kept.
constexpr std::size_t kMaxNameBytes = 255;
// The extensions a drop folder reacts to; used both in the folder trigger and as the for_each
// match of a sheet template.
constexpr const char* kDocumentTypes = ".pdf,.docx,.txt,.md,.csv";

// One sheet column: name is the trimmed text shown as a header, key is its slug, used in the AI
// reply shape and in "{{fields.key}}".
struct Column {
  std::string name;
  std::string key;
};

// Trims and slugs each name, skipping ones that are empty or have no letter or digit (such as
// "!!!"); the first of several names with the same key wins, so "Total" and " total" give one
// column.
std::vector<Column> columnsOf(const std::vector<std::string>& names) {
  std::vector<Column> out;
  for (const std::string& n : names) {
    Column c{std::string(base::TrimSpace(n)), ""};
    c.key = slug(c.name);
    if (c.name.empty() || c.key.empty()) continue;
    bool taken = false;
    for (const Column& o : out) taken = taken || o.key == c.key;
    if (!taken) out.push_back(std::move(c));
  }
  return out;
}

// ASCII case-insensitive suffix test, so ".XLSX" and ".xlsx" are treated alike.
bool endsWithNoCase(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && base::EqualFoldASCII(s.substr(s.size() - end.size()), end);
}

// An empty kind, or "bill or invoice" in any case, widens to four document types; any other kind
// is kept as typed, less outer blanks.
std::string settleKind(std::string_view kind) {
  std::string k(base::TrimSpace(kind));
  if (k.empty() || base::EqualFoldASCII(k, "bill or invoice")) {
    return "bill, invoice, statement, or receipt";
  }
  return k;
}

// For columns Vendor and Total the shape becomes {"matches":"yes or
// no","vendor":"...","total":"..."} and the key list ", vendor (Vendor), total (Total)"; "{{doc}}"
// is literal text that names the read step's store_as value.
std::string prompt(const std::vector<Column>& cols, const std::string& kind) {
  std::string shape = R"({"matches":"yes or no")";
  std::string keys;
  for (const Column& c : cols) {
    shape += ",\"" + c.key + "\":\"...\"";
    keys += ", " + c.key + " (" + c.name + ")";
  }
  shape += "}";
  return base::Sprintf(
      "Read this document and reply with ONLY one JSON object: %s (keys: matches (yes or no)%s). Set matches to yes if this document is a %s. Documents name things differently: use the closest match (a receipt number, statement number, or bill number counts as an invoice number; an amount due or total charged counts as a total). Copy each value exactly as it appears in the document; numbers without a currency sign. If a value is not in the document, use an empty string. If the document is not a %s, set matches to no and leave the rest empty.\n\nDOCUMENT:\n{{doc}}",
      shape, keys, kind, kind);
}

}  // namespace

// Lowercases ASCII letters and joins runs of letters and digits with one underscore, dropping
// leading and trailing gaps: "Invoice  No." gives "invoice_no", and any non-ASCII byte counts as a
// gap.
std::string slug(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '_';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

std::string safeDroppedName(std::string_view name) {
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string_view last = path;
  if (std::size_t slash = last.rfind('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }
  std::string out;
  bool gap = false;
  for (char c : last) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ' ' || c == '(' || c == ')' || c == '&' ||
                    c == '\'' || c == '-';
    if (!ok) {
      if (!gap) out += '_';
      gap = true;
      continue;
    }
    gap = false;
    out += c;
  }
  // Dots and blanks at either end go, so ".." or " . " end up empty and get the timestamp name
  // below.
  std::size_t b = out.find_first_not_of(". ");
  std::size_t e = out.find_last_not_of(". ");
  out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  if (out.size() > kMaxNameBytes) {
    // Keep the extension: the watcher and the readers go by it.
    const std::size_t dot = out.rfind('.');
    // An extension of at most 16 bytes, dot included, survives the cut; a longer one is cut like
    // the rest of the name.
    const std::string ext =
        dot != std::string::npos && out.size() - dot <= 16 ? out.substr(dot) : std::string();
    out = out.substr(0, kMaxNameBytes - ext.size()) + ext;
  }
  if (out.empty()) {
    using namespace std::chrono;
    out = "dropped_" +
          std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  }
  return out;
}

// A .csv name is kept; otherwise any .xlsx ending, in any case, is replaced by ".xlsx":
// "Bills.XLSX" and "Bills" both give "Bills.xlsx", "a.txt" gives "a.txt.xlsx".
std::string safeSheetName(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) n = "drop_folder_sheet";
  n = safeDroppedName(n);
  if (endsWithNoCase(n, ".csv")) return n;
  if (endsWithNoCase(n, ".xlsx")) n.resize(n.size() - 5);
  return n + ".xlsx";
}

// Gives the path itself when nothing is there, else the first free "stem (n)ext" from n = 2:
// "out/Bills.xlsx" taken gives "out/Bills (2).xlsx". symlink_status makes a dangling link count as
// taken.
std::string uniquePath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return path;
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.rfind('.');
  // A dot at the start of the last part is not an extension, so "dir/.env" becomes "dir/.env (2)";
  // only '/' is taken as a separator here.
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : "";
  for (int n = 2;; ++n) {
    std::string candidate = base::Sprintf("%s (%d)%s", stem, n, ext);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

std::string droppedFilesDir() {
  return (std::filesystem::path(workspace::ProofDir()) / "Dropped files").string();
}

std::expected<DropSheet, std::string> dropSheetKorvo(std::string_view folder_in,
                                                     const std::vector<std::string>& names,
                                                     std::string_view kind_in,
                                                     std::string_view sheet_in,
                                                     bool template_only) {
  // With template_only the folder is neither read nor checked, out.folder stays empty and the
  // first step's trigger is "manual".
  DropSheet out;
  if (!template_only) {
    std::string folder(base::TrimSpaceAndQuotes(folder_in));
    if (folder.empty()) return std::unexpected("choose the folder first");
    folder = std::filesystem::path(folder).lexically_normal().string();
    // The root "/" keeps its slash; any other trailing slash is dropped so the trigger and later
    // folder comparisons see one spelling.
    if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    auto checked = pathguard::CheckPath(folder, pathguard::PathUse::kRead);
    if (!checked) return std::unexpected(checked.error().message);
    std::error_code ec;
    if (!std::filesystem::is_directory(*checked, ec)) {
      return std::unexpected(base::Sprintf("that folder is not there: %s", folder));
    }
    out.folder = folder;
  }
  const std::vector<Column> cols = columnsOf(names);
  if (cols.empty())
    return std::unexpected("name at least one column, for example Vendor, Date, Total");
  if (cols.size() > kMaxColumns) return std::unexpected("20 columns at most");

  const std::string kind = settleKind(kind_in);
  out.sheet = safeSheetName(sheet_in);
  std::string stem = out.sheet;
  // safeSheetName always ends in .csv or .xlsx, so this cut is in range: "Bills.xlsx" gives stem
  // "Bills" and id "drop_folder_bills".
  stem.resize(stem.size() - (endsWithNoCase(stem, ".csv") ? 4 : 5));
  out.workflow_id = "drop_folder_" + slug(stem);

  std::vector<std::string> names_shown, headers, values, check;
  for (const Column& c : cols) {
    names_shown.push_back(c.name);
    headers.push_back(c.name);
    values.push_back("{{fields." + c.key + "}}");
  }
  // An extra File column records the name of each dropped file next to the picked fields.
  headers.emplace_back("File");
  values.emplace_back("{{item_name}}");
  // The first one or two column names are the row's identity for unique_by.
  std::vector<std::string> unique_by(
      names_shown.begin(),
      names_shown.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, cols.size())));

  // The three steps chain through "after:" triggers: read stores the text as doc, pick_fields asks
  // the local AI (three asks) and stores fields, and add_to_sheet runs only when fields.matches is
  // yes. The trigger reads "folder:<folder>|<types>".
  ordered_json read = {{"id", "read"},
                       {"trigger", template_only ? std::string("manual")
                                                 : "folder:" + out.folder + "|" + kDocumentTypes},
                       {"action_type", "file_op"},
                       {"target", "{{item}}"},
                       {"payload", {{"operation", "read_document"}}},
                       {"output", {{"store_as", "doc"}}}};
  ordered_json pick = {{"id", "pick_fields"},
                       {"trigger", "after:read"},
                       {"action_type", "ai_call"},
                       {"target", "local"},
                       {"payload",
                        {{"system", "You read documents and reply with JSON only."},
                         {"prompt", prompt(cols, kind)},
                         {"ask_times", 3}}},
                       {"output", {{"store_as", "fields"}}}};
  ordered_json add = {{"id", "add_to_sheet"},
                      {"trigger", "after:pick_fields"},
                      {"run_if", "{{fields.matches}} == yes"},
                      {"action_type", "file_op"},
                      {"target", "{{desktop_dir}}/" + out.sheet},
                      {"payload",
                       {{"operation", "add_row"},
                        {"headers", headers},
                        {"values", values},
                        {"unique_by", unique_by},
                        {"must_appear_in", "{{doc}}"},
                        {"check_columns", names_shown}}}};
  out.recipe = {
      {"workflow_id", out.workflow_id},
      {"description",
       base::Sprintf(
           "Drop folder: every new file in %s is read, the AI on this PC picks out %s, and one row goes into %s on your Desktop. Finished files move to Done.",
           out.folder, base::Join(names_shown, ", "), out.sheet)},
      {"tasks", ordered_json::array({read, pick, add})}};
  return out;
}

// Fails only when a saved recipe with this id watches a different folder; nothing saved, an
// unparseable or empty recipe, a first step without a folder trigger, or the same folder all pass,
// so re-saving a drop folder under its old name is allowed.
Status claimDropFolderName(std::string_view workflow_id, std::string_view folder,
                           const std::string& recipes_dir) {
  auto older = recipes::loadKorvo(workflow_id, recipes_dir);
  if (!older) return {};  // nothing saved under that name
  auto wf = schema::ParseWorkflow(older->bytes);
  if (!wf || wf->tasks.empty()) return {};
  auto watched = recipes::FolderTrigger(wf->tasks.front().trigger);
  if (!watched || pathguard::samePath(watched->folder, folder)) return {};
  return Fail(base::Sprintf(
      "a drop folder called %s already watches %s. Give this one another sheet name, or stop that drop folder first",
      workflow_id, watched->folder));
}

}  // namespace korvo::authoring

namespace korvo::authoring {
namespace {

// A request is turned into a sheet template only if it names a table-like word as a whole word.
const RE2& tableWords() {
  static const RE2 re(R"((?i)\b(spreadsheet|excel|xlsx|csv|table|sheet)\b)");
  return re;
}
const RE2& windowsPath() {
  // A drive letter, then everything up to a quote, newline, colon or wildcard character, so the
  // match may run on into following words; folderIn trims those.
  static const RE2 re(R"(([A-Za-z]:[\\/][^"\n:*?<>|]*))");
  return re;
}
// On systems with one root, an absolute path after a blank or at the start.
const RE2& rootedPath() {
  static const RE2 re(R"((?:^|\s)(/[^"\n:*?<>|]*))");
  return re;
}
const RE2& kindWords() {
  static const RE2 re(
      R"((?i)\b(bills?|invoices?|receipts?|statements?|letters?|resumes?|cvs?|contracts?|orders?)\b)");
  return re;
}
// Captures, lazily, the words between a verb such as "put" and "of/from/for each/every/all/the":
// "put the vendor, date and total from each bill" captures "vendor, date and total".
const RE2& columnPhrase() {
  static const RE2 re(
      R"((?i)\b(?:put|with|add|record|extract|pull out|get|list|columns?(?: for)?|fields?)\s+(?:the\s+)?(.+?)\s+(?:of|from|for)\s+(?:each|every|all|the)\b)");
  return re;
}
const RE2& columnSplit() {
  // Splits on a comma, the whole word "and", or "&", taking the blanks around them.
  static const RE2 re(R"((\s*(?:,|\band\b|&)\s*))");
  return re;
}
const RE2& sheetNamed() {
  // "called Bills.xlsx" or "named 'costs.csv'" captures the file name; names with other characters
  // are not taken.
  static const RE2 re(R"((?i)\b(?:called|named|as)\s+["']?([A-Za-z0-9 _.\-]+\.(?:xlsx|csv))\b)");
  return re;
}

std::string stripRight(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

// A filesystem error counts as not there.
bool exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The longest run of the candidate's leading words that exists on disk, if it is a folder.
std::optional<std::string> folderIn(std::string candidate) {
  // Words split on single spaces, and the longest leading run is tried first: for "C:\Bills
  // please" the whole text is tried, then "C:\Bills".
  constexpr std::string_view kRight = ".,;)'\"";
  candidate = stripRight(std::string(base::TrimSpace(candidate)), kRight);
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= candidate.size();) {
    std::size_t sp = candidate.find(' ', at);
    if (sp == std::string::npos) sp = candidate.size();
    words.push_back(candidate.substr(at, sp - at));
    at = sp + 1;
  }
  for (std::size_t n = words.size(); n > 0; --n) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i) p += (i > 0 ? " " : "") + words[i];
    p = stripRight(p, ":.,;)'\"");
    if (p.empty() || !exists(p)) continue;
    // The first run that exists decides: a folder is returned, while an existing file ends the
    // search without trying shorter runs.
    if (sysutil::IsFolder(p)) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> columnsAsked(std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(text, columnPhrase(), &group)) return {};
  std::vector<std::string> out;
  std::size_t start = 0;
  re2::StringPiece match;
  std::vector<std::string> parts;
  // Each piece before a separator becomes a part; the rest after the last separator is the final
  // part.
  while (start <= group.size()) {
    re2::StringPiece sub(group.data() + start, group.size() - start);
    if (!RE2::PartialMatch(sub, columnSplit(), &match)) {
      parts.push_back(group.substr(start));
      break;
    }
    const std::size_t at = static_cast<std::size_t>(match.data() - group.data());
    parts.push_back(group.substr(start, at - start));
    start = at + match.size();
    // Keeps the loop advancing if a match were ever empty.
    if (match.empty()) ++start;
  }
  for (std::string p : parts) {
    p = std::string(base::TrimSpace(p));
    if (p.starts_with("the ")) p = std::string(base::TrimSpace(p.substr(4)));
    // Pieces longer than 40 bytes or holding path characters are taken to be stray text, not
    // column names; "the " is removed only in lower case.
    if (p.empty() || p.size() > 40 || p.find_first_of("\\/:") != std::string::npos) continue;
    if (p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');
    out.push_back(p);
  }
  return out;
}

}  // namespace

std::optional<nlohmann::ordered_json> sheetTemplate(std::string_view request) {
  // Gives nullopt for anything that is not a table request over an existing folder, so the request
  // is left to other handling.
  if (!RE2::PartialMatch(request, tableWords())) return std::nullopt;

  std::vector<std::string> candidates;
  for (const RE2* re : {&windowsPath(), &rootedPath()}) {
    // On Windows only drive-letter paths are looked for.
    if (re == &rootedPath() && sysutil::kWindows) break;
    re2::StringPiece input(request.data(), request.size());
    std::string found;
    // The five-candidate limit is shared by both patterns, counting all found so far.
    while (candidates.size() < 5 && RE2::FindAndConsume(&input, *re, &found)) {
      candidates.push_back(found);
    }
  }
  std::optional<std::string> folder;
  for (const std::string& c : candidates) {
    folder = folderIn(c);
    if (folder) break;
  }
  if (!folder) return std::nullopt;

  std::string kind;
  if (std::string k; RE2::PartialMatch(request, kindWords(), &k)) {
    for (char& ch : k) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // One trailing "s" is dropped: "invoices" gives "invoice", "cvs" gives "cv".
    if (k.ends_with('s')) k.pop_back();
    kind = k;
  }
  // Bill, invoice or no kind at all becomes "bill or invoice", which settleKind then widens to
  // four types.
  if (kind.empty() || kind == "bill" || kind == "invoice") kind = "bill or invoice";

  std::vector<std::string> columns = columnsAsked(request);
  // No columns, or more than 12, fall back to the four invoice columns.
  if (columns.empty() || columns.size() > 12) {
    columns = {"Vendor", "Invoice number", "Date", "Total"};
  }

  std::string sheet;
  if (std::string named; RE2::PartialMatch(request, sheetNamed(), &named)) {
    sheet = std::string(base::TrimSpace(named));
  } else {
    // The first word of the kind plus "s": "bill or invoice" gives "bills", "receipt" gives
    // "receipts".
    sheet = kind.substr(0, kind.find(' ')) + "s";
  }

  auto made = dropSheetKorvo("", columns, kind, sheet, true);
  if (!made) return std::nullopt;
  nlohmann::ordered_json steps = made->recipe["tasks"];
  // The steps lose their triggers; they run in order inside one for_each over the folder instead
  // of on dropped files.
  for (auto& step : steps) step.erase("trigger");

  // Trailing slashes are removed first so "C:\Docs\Bills\" still yields a last part to name the
  // recipe.
  const std::string last = std::filesystem::path(stripRight(*folder, "/\\")).filename().string();
  nlohmann::ordered_json out = {
      {"workflow_id", "sheet_from_" + slug(last)},
      {"description", "Reads every document in " + *folder + ", has the AI on this PC pick out " +
                          base::Join(columns, ", ") + ", and adds one row per document to " +
                          safeSheetName(sheet) + " on your Desktop. Documents that are not a " +
                          kind + ", and ones already in the sheet, get no row."},
      {"tasks", nlohmann::ordered_json::array(
                    {{{"id", "each_document"},
                      {"trigger", "manual"},
                      {"action_type", "for_each"},
                      {"target", *folder},
                      {"payload", {{"match", kDocumentTypes}, {"steps", steps}}}}})}};
  return out;
}

}  // namespace korvo::authoring
