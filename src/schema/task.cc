// The vocabulary tables of step kinds, operations, placeholder names and sign-in services.
#include "schema/task.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "base/text.h"
#include "sysutil/paths.h"

namespace korvo::schema {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Maps each alias to its canonical name. emplace keeps the first entry, so an alias listed under
// two groups would map to the earlier group. The canonical names are not keys themselves: looking
// up "read" in FileOpAliases finds nothing.
Table invert(
    std::initializer_list<std::pair<std::string_view, std::initializer_list<const char*>>> groups) {
  Table t;
  for (const auto& [canonical, aliases] : groups) {
    for (const char* alias : aliases) t.emplace(alias, canonical);
  }
  return t;
}

// The set's comparator std::less<> is transparent, so find takes the string_view directly without
// building a std::string.
bool inSet(const std::set<std::string, std::less<>>& s, std::string_view name) {
  return s.find(name) != s.end();
}

}  // namespace

// The function-local static is built once, on the first call. Lookups are exact and
// case-sensitive: "fetch" gives "http_request", but "Fetch" gives nothing. "get" also appears in
// FileOpAliases as "read", so which table a caller consults decides what "get" means.
const Table& StepKindAliases() {
  static const Table t = invert({
      {"file_op", {"file", "fileop", "file_operation", "files", "filesystem"}},
      {"http_request",
       {"http", "http_get", "http_post", "web", "web_request", "fetch", "request", "api_call",
        "get"}},
      {"ai_call", {"ai", "llm", "ai_request", "llm_call", "model", "ask_ai", "prompt"}},
      {"notify", {"print", "log", "notification", "message", "alert", "echo"}},
      {"for_each", {"foreach", "for_each_file", "each", "loop"}},
      {"run_script", {"script", "run", "shell", "command"}},
  });
  return t;
}

// For example, "mv" and "rename" both give "move", and "ls" gives "list".
const Table& FileOpAliases() {
  static const Table t = invert({
      {"read", {"read_file", "open", "load", "get", "cat"}},
      {"write",
       {"save", "write_file", "write_string", "write_text", "save_as", "save_text", "save_to_file",
        "create", "save_file", "put", "overwrite"}},
      {"append", {"append_file", "append_line", "add_line", "add"}},
      {"list", {"ls", "dir", "list_files", "list_dir", "list_folder", "scan"}},
      {"read_document",
       {"read_pdf", "read_doc", "read_docx", "extract_text", "parse", "read_text"}},
      {"delete", {"remove", "rm", "delete_file"}},
      {"add_row", {"append_row", "add_csv_row", "write_row", "csv_row"}},
      {"exists", {"exist", "check", "file_exists"}},
      {"copy", {"copy_file", "cp"}},
      {"move", {"move_file", "mv", "rename"}},
  });
  return t;
}

// The browser_-prefixed spellings map to the bare operation names, such as "browser_goto" to
// "navigate".
const Table& BrowserOpAliases() {
  static const Table t = invert({
      {"click", {"browser_click"}},
      {"type", {"browser_type", "browser_fill"}},
      {"wait", {"browser_wait", "browser_wait_for_selector", "browser_wait_for"}},
      {"scroll", {"browser_scroll"}},
      {"navigate", {"browser_navigate", "browser_open", "browser_goto"}},
      {"extract", {"browser_extract", "browser_get_text", "browser_read"}},
      {"screenshot", {"browser_screenshot"}},
  });
  return t;
}

// Only an exact match counts, so "Date" or "date " is not a built-in name.
bool IsBuiltinPlaceholderName(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {
      "date",          "current_date", "today",        "datetime",     "current_datetime",
      "now",           "date_utc",     "datetime_utc", "time",         "current_time",
      "timestamp",     "unix_ts",      "year",         "current_year", "month",
      "current_month", "day",          "current_day",  "desktop_dir",  "proof_dir",
      "proof_exports", "project_dir",  "korvo_dir",    "home_dir",     "user_profile",
      "prev_output",   "item",         "item_name",    "item_number"};
  return inSet(names, name);
}

bool IsPlaceholderRoot(std::string_view name) {
  // These are the names that may start a dotted placeholder path, such as env or secrets; the set
  // itself checks only the single name it is given.
  static const std::set<std::string, std::less<>> names = {"env",    "input",   "store",  "session",
                                                           "secret", "secrets", "config", "korvo"};
  return inSet(names, name);
}

bool IsAnswerFieldName(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {"content", "text",   "body",     "data",
                                                           "result",  "output", "response", "value",
                                                           "answer",  "page",   "html"};
  return inSet(names, name);
}

// The 18 names are exactly the keys of the page table in SignInPage, so every listed service has a
// default page. "proton mail" holds a space.
const std::array<std::string_view, 18>& SignInServices() {
  static constexpr std::array<std::string_view, 18> services = {
      "gmail",    "google", "outlook", "hotmail",    "github", "linkedin",
      "facebook", "amazon", "yahoo",   "protonmail", "proton", "proton mail",
      "icloud",   "zoho",   "aol",     "tutanota",   "tuta",   "live"};
  return services;
}

std::optional<std::string> SignInPage(std::string_view service) {
  static const std::map<std::string_view, std::string_view> pages = {
      {"gmail", "https://mail.google.com/"},
      {"google", "https://accounts.google.com/"},
      {"outlook", "https://outlook.live.com/mail/"},
      {"hotmail", "https://outlook.live.com/mail/"},
      {"live", "https://login.live.com/"},
      {"github", "https://github.com/login"},
      {"linkedin", "https://www.linkedin.com/login"},
      {"facebook", "https://www.facebook.com/login"},
      {"amazon", "https://www.amazon.com/ap/signin"},
      {"yahoo", "https://login.yahoo.com/"},
      {"protonmail", "https://account.proton.me/login"},
      {"proton", "https://account.proton.me/login"},
      {"proton mail", "https://account.proton.me/login"},
      {"icloud", "https://www.icloud.com/"},
      {"zoho", "https://accounts.zoho.com/signin"},
      {"aol", "https://login.aol.com/"},
      {"tutanota", "https://app.tuta.com/"},
      {"tuta", "https://app.tuta.com/"},
  };
  // An unknown service gives nullopt before any environment variable is read.
  auto it = pages.find(service);
  if (it == pages.end()) return std::nullopt;
  std::string var = "KORVO_SIGNIN_URL_";
  for (char c : it->first) {
    // Subtracting 32 upper-cases ASCII lowercase letters and a space becomes an underscore, so
    // "proton mail" reads KORVO_SIGNIN_URL_PROTON_MAIL.
    var.push_back(c == ' ' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  const std::string value = sysutil::Getenv(var);
  // A variable that is unset or holds only blanks falls back to the built-in page; a set value is
  // returned trimmed.
  if (std::string_view trimmed = base::TrimSpace(value); !trimmed.empty()) {
    return std::string(trimmed);
  }
  return std::string(it->second);
}

}  // namespace korvo::schema
