// Placeholder filling for the pipeline context.
#include "runtime/resolver.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <utf8proc.h>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "runtime/context.h"
#include "secrets/store.h"
#include "sysutil/paths.h"
#include "workspace/workspace.h"

namespace korvo::runtime {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 16> kWrapperNames = {
    "output", "result", "results",  "response", "data", "body", "content", "text",
    "value",  "answer", "ai_reply", "reply",    "json", "page", "html",    "read_text"};

bool isWrapperName(std::string_view piece) {
  const std::string lower = base::ToLower(piece);
  for (std::string_view w : kWrapperNames) {
    if (lower == w) return true;
  }
  return false;
}

std::string envValue(const char* name) { return sysutil::Getenv(name); }

// Most texts filled into recipes are plain words, and a failed read is costly: the first
// character settles most of them.
bool mayBeJSON(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const char c = text[first];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

std::optional<json> parse(std::string_view text) {
  if (!mayBeJSON(text)) return std::nullopt;
  auto v = base::ParseJSON(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A text value as it is; anything else as compact JSON.
std::string valueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::WriteJSON(v);
}

const json* member(const json& object, std::string_view key) {
  const auto* members = object.get_ptr<const json::object_t*>();
  if (members == nullptr) return nullptr;
  const auto it = members->find(std::string(key));
  return it == members->end() ? nullptr : &it->second;
}

std::string_view fieldAlias(std::string_view field) {
  const std::string lower = base::ToLower(field);
  if (lower == "forks" || lower == "fork_count") return "forks_count";
  if (lower == "stars" || lower == "star_count" || lower == "stargazers") {
    return "stargazers_count";
  }
  if (lower == "issues" || lower == "issue_count") return "open_issues_count";
  return {};
}

// The shortest plain decimal (never an exponent) that reads back as v; whole values as integers.
std::string plainDecimal(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 9.2e18) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  std::array<char, 1100> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::optional<std::string> dateValue(std::string_view name, TimePoint now) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "date",          "current_date", "today",        "datetime",     "current_datetime",
      "now",           "date_utc",     "datetime_utc", "time",         "current_time",
      "timestamp",     "unix_ts",      "year",         "current_year", "month",
      "current_month", "day",          "current_day"};
  // Reading the clock and the zone costs more than this check, and most names are not dates.
  if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) return std::nullopt;
  using base::FormatTime;
  const auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const std::tm local = base::LocalTime(now);
  const std::tm utc = base::UTCTime(now);
  if (name == "date" || name == "current_date" || name == "today") {
    return FormatTime("%Y-%m-%d", local);
  }
  if (name == "datetime" || name == "current_datetime" || name == "now") {
    return base::RFC3339Local(now);
  }
  if (name == "date_utc") return FormatTime("%Y-%m-%d", utc);
  if (name == "datetime_utc") return FormatTime("%Y-%m-%dT%H:%M:%SZ", utc);
  if (name == "time" || name == "current_time") return FormatTime("%H:%M:%S", local);
  if (name == "timestamp" || name == "unix_ts") return std::to_string(secs);
  if (name == "year" || name == "current_year") return FormatTime("%Y", local);
  if (name == "month" || name == "current_month") return FormatTime("%m", local);
  if (name == "day" || name == "current_day") return FormatTime("%d", local);
  return std::nullopt;
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = -1;
    const utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                         static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0 || c < 0) {  // an invalid byte stays as it is
      out.push_back(s[i++]);
      continue;
    }
    std::array<utf8proc_uint8_t, 4> buf{};
    const utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_toupper(c), buf.data());
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::string> textFunction(std::string_view name) {
  if (name.starts_with("upper:")) return toUpper(name.substr(6));
  if (name.starts_with("lower:")) return base::ToLower(name.substr(6));
  if (name.starts_with("trim:")) return std::string(base::TrimSpace(name.substr(5)));
  if (name.starts_with("len:")) return std::to_string(name.size() - 4);
  return std::nullopt;
}

// replace:A|B|C. An empty B leaves A as it is: there is nothing to find.
std::optional<std::string> replaceFunction(std::string_view args) {
  const std::size_t first = args.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = args.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view a = args.substr(0, first);
  const std::string_view b = args.substr(first + 1, second - first - 1);
  const std::string_view c = args.substr(second + 1);
  if (b.empty()) return std::string(a);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = a.find(b, pos);
    if (hit == std::string_view::npos) break;
    out.append(a.substr(pos, hit - pos));
    out.append(c);
    pos = hit + b.size();
  }
  out.append(a.substr(pos));
  return out;
}

// add:, sub:, mul:, div: X|Y. Pieces are trimmed, as recipes often write "add: 2 | 3".
std::optional<std::string> arithmetic(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view op = name.substr(0, colon);
  if (op != "add" && op != "sub" && op != "mul" && op != "div") return std::nullopt;
  const std::string_view args = name.substr(colon + 1);
  const std::size_t bar = args.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const auto x = ParseFloat(base::TrimSpace(args.substr(0, bar)));
  const auto y = ParseFloat(base::TrimSpace(args.substr(bar + 1)));
  if (!x || !y) return std::nullopt;
  double r = 0;
  if (op == "add") {
    r = *x + *y;
  } else if (op == "sub") {
    r = *x - *y;
  } else if (op == "mul") {
    r = *x * *y;
  } else {
    if (*y == 0) return std::nullopt;
    r = *x / *y;
  }
  // Infinity and NaN have no plain decimal form.
  if (!std::isfinite(r)) return std::nullopt;
  return plainDecimal(r);
}

bool mayHoldCredential(std::string_view env_name) {
  const std::string upper = toUpper(env_name);
  if (upper == "KORVO_SECRETS_PASSPHRASE") return true;
  // The shell's working folders are no secret, though their names contain PWD.
  if (upper == "PWD" || upper == "OLDPWD") return false;
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASS", "PWD", "CREDENTIAL", "AUTH",
                                "COOKIE", "SESSION", "PRIVATE", "DSN"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// The value without the password of an address written scheme://user:password@host...; the
// value itself when it is no such address. The user part ends at the last "@" before the first
// "/", "?" or "#" of the authority, as address readers take it.
std::optional<std::string> withoutURLPassword(std::string_view value) {
  const std::size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : value.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(value.find_first_of("/?#", start), value.size());
  const std::size_t at = value.rfind('@', end - 1);
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = value.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::string(value.substr(0, colon)) + std::string(value.substr(at));
}

// A recipe is written by an AI and its results are shown and logged, so a variable that may hold
// a credential must never flow into one.
std::string envLookup(std::string_view env_name, pipelineContext& pc) {
  if (mayHoldCredential(env_name)) {
    pc.noteWarning(base::Sprintf(
        "{{env.%s}} was left empty: environment variables that hold keys, tokens or passwords are not filled into recipes; use the step's auth with a stored credential",
        env_name));
    return "";
  }
  std::string value = envValue(std::string(env_name).c_str());
  if (auto bare = withoutURLPassword(value)) {
    pc.noteWarning(base::Sprintf(
        "{{env.%s}}: the password in the address was left out; use the step's auth with a stored credential",
        env_name));
    return *bare;
  }
  return value;
}

// Walks a dotted path below a stored root value, tolerating the shapes AI-written paths expect.
std::string walkPath(const std::vector<std::string>& pieces, const std::string& root) {
  std::string cur = root;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    std::string v = jsonField(cur, p);
    if (v.empty() && !hasJSONKey(cur, p)) {
      if (isWrapperName(p)) continue;
      if (auto inner = onlyJSONValue(cur)) {
        if (std::string w = jsonField(*inner, p); !w.empty()) {
          cur = std::move(w);
          continue;
        }
        if (i + 1 < pieces.size() && !jsonField(*inner, pieces[i + 1]).empty()) {
          cur = std::move(*inner);
          continue;
        }
      }
    }
    cur = std::move(v);
  }
  std::string leaf = extractLeafValue(cur);
  if (leaf.empty() && pieces.size() == 2 && pieces[1] == "data") return extractLeafValue(root);
  return leaf;
}

bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// NAME or "TEXT": the trimmed inner name and the text, split as ^(.+?)\s+or\s+"([^"]*)"$ would.
struct DefaultForm {
  std::string_view inner;
  std::string_view fallback;
};

// The default forms wrapped around a name, outermost first. Found by hand, in time linear in the
// name: a regular expression applied level by level is quadratic on a long chain of "or"s.
std::vector<DefaultForm> defaultChain(std::string_view name) {
  std::vector<DefaultForm> chain;
  while (name.size() >= 2 && name.back() == '"') {
    const std::size_t open = name.rfind('"', name.size() - 2);
    if (open == std::string_view::npos) break;
    std::size_t k = open;
    while (k > 0 && isRegexSpace(name[k - 1])) --k;
    if (k == open || k < 2 || name.substr(k - 2, 2) != "or") break;
    k -= 2;
    std::size_t m = k;
    while (m > 0 && isRegexSpace(name[m - 1])) --m;
    if (m == k) break;
    // The inner name is as short as possible and at least one character other than a line end.
    const std::string_view inner = name.substr(0, m > 0 ? m : 1);
    if (m == 0 && (k < 2 || name[0] == '\n')) break;
    // Later inner names lie inside this one, so one look for a line end covers them all.
    if (chain.empty() && inner.find('\n') != std::string_view::npos) break;
    chain.push_back({base::TrimSpace(inner), name.substr(open + 1, name.size() - open - 2)});
    name = chain.back().inner;
  }
  return chain;
}

bool emptyLike(std::string_view v) {
  const std::string_view t = base::TrimSpace(v);
  return t.empty() || t == "[]" || t == "{}" || t == "null";
}

bool isPlaceholderOf(std::string_view v, std::string_view name) {
  return v.size() == name.size() + 4 && v.starts_with("{{") && v.ends_with("}}") &&
         v.substr(2, name.size()) == name;
}

std::string unresolved(std::string_view name, pipelineContext& pc) {
  pc.noteUnresolved(name);
  return "{{" + std::string(name) + "}}";
}

// The captured sign-in as a Cookie header value; "" when there is none.
std::string sessionCookies(std::string_view key, pipelineContext& pc) {
  secrets::Store* store = pc.store();
  if (store == nullptr) return "";
  auto stored = store->Get("session:" + std::string(key));
  if (!stored) return "";
  const auto v = parse(*stored);
  if (!v || !v->is_object()) return "";
  if (const json* cs = member(*v, "cookie_string"); cs != nullptr && cs->is_string()) {
    if (std::string s = cs->get<std::string>(); !s.empty()) return s;
  }
  const json* cookies = member(*v, "cookies");
  if (cookies == nullptr || !cookies->is_object() || cookies->empty()) return "";
  std::vector<std::string> pairs;
  for (const auto& [name, value] : cookies->items()) {
    if (value.is_string()) pairs.push_back(name + "=" + value.get<std::string>());
  }
  return base::Join(pairs, "; ");
}

std::string resolveText(std::string_view text, pipelineContext& pc, TimePoint now, bool sessions) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  while (auto span = nextPlaceholder(text, done)) {
    const std::string_view name =
        base::TrimSpace(text.substr(span->begin + 2, span->end - span->begin - 4));
    out.append(text.substr(done, span->begin - done));
    if (sessions && name.starts_with("session:")) {
      out.append(sessionCookies(name.substr(8), pc));
    } else {
      out.append(lookupVar(name, pc, now));
    }
    done = span->end;
  }
  out.append(text.substr(done));
  return sanitizeUserPath(out);
}

}  // namespace

std::optional<PlaceholderSpan> nextPlaceholder(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (true) {
    const std::size_t open = text.find("{{", i);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    // Every start before a failed first "}" fails on that same "}", so go on after it.
    if (close == open + 2 || close + 1 >= text.size() || text[close + 1] != '}') {
      i = close + 1;
      continue;
    }
    return PlaceholderSpan{open, close + 2};
  }
}

std::optional<double> ParseFloat(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign, a NaN payload or white space makes no number.
  if (text.empty() || text.front() == '+' || text.front() == '-' ||
      text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars refuses both overflow and underflow; an underflow is a number (zero or tiny).
    const std::string copy(text);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::string lookupVar(std::string_view name, pipelineContext& pc, TimePoint now) {
  if (std::vector<DefaultForm> chain = defaultChain(name); !chain.empty()) {
    // Chained defaults are applied innermost first, as nested lookups would, without the nesting.
    const std::string_view base_name = chain.back().inner;
    const std::size_t noted = pc.unresolvedCount();
    std::string v = lookupVar(base_name, pc, now);
    pc.truncateUnresolved(noted);
    bool empty = emptyLike(v);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (empty || isPlaceholderOf(v, it->inner)) {
        v = std::string(it->fallback);
        empty = emptyLike(v);
      }
    }
    return v;
  }
  if (name == "desktop_dir" || name == "proof_dir" || name == "proof_exports") {
    return getActiveDesktopDir();
  }
  if (name == "project_dir" || name == "korvo_dir") return workspace::Root();
  if (name == "home_dir" || name == "user_profile") return userHomeDir();
  if (name == "prev_output") return pc.PrevOutput();
  if (name.starts_with("prev_output.")) return jsonField(pc.PrevOutput(), name.substr(12));
  if (name.starts_with("store.")) {
    if (auto v = pc.Get(name.substr(6))) return *v;
    return unresolved(name, pc);
  }
  if (name.starts_with("env.")) return envLookup(name.substr(4), pc);
  if (auto v = dateValue(name, now)) return *v;
  if (auto v = textFunction(name)) return *v;
  if (name.starts_with("replace:")) {
    if (auto v = replaceFunction(name.substr(8))) return *v;
    return unresolved(name, pc);
  }
  if (auto v = arithmetic(name)) return *v;
  if (auto v = pc.Get(name)) return extractLeafValue(*v);
  if (name.find('.') != std::string_view::npos) {
    const std::vector<std::string> pieces = base::Split(name, ".");
    if (auto root = pc.Get(pieces[0])) return walkPath(pieces, *root);
  }
  return unresolved(name, pc);
}

std::string resolve(std::string_view text, pipelineContext& pc, TimePoint now) {
  return resolveText(text, pc, now, /*sessions=*/false);
}

std::string resolveWithSessions(std::string_view text, pipelineContext& pc, TimePoint now) {
  return resolveText(text, pc, now, /*sessions=*/true);
}

std::string jsonField(std::string_view json_text, std::string_view field) {
  std::optional<std::size_t> index;
  if (const std::size_t open = field.find('['); open != std::string_view::npos) {
    if (const std::size_t close = field.find(']', open + 1); close != std::string_view::npos) {
      std::string_view digits = field.substr(open + 1, close - open - 1);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      long long n = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && !digits.empty()) {
        // A negative index is a number but never in range.
        index = n < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(n);
      }
      field = field.substr(0, open);
    }
  }
  const auto v = parse(json_text);
  if (!v) return "";
  if (!v->is_object()) {
    if (v->is_array() && index && *index < v->size()) return valueText((*v)[*index]);
    return "";
  }
  const json* m = member(*v, field);
  if (m == nullptr) {
    if (std::string_view alias = fieldAlias(field); !alias.empty()) m = member(*v, alias);
  }
  if (m == nullptr) {
    if (const std::size_t us = field.find('_'); us != std::string_view::npos) {
      const json* outer = member(*v, field.substr(0, us));
      if (outer != nullptr && outer->is_object()) m = member(*outer, field.substr(us + 1));
    }
  }
  if (m == nullptr) return "";
  if (index) {
    if (!m->is_array() || *index >= m->size()) return "";
    return valueText((*m)[*index]);
  }
  return valueText(*m);
}

std::string extractLeafValue(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::string(text);
  const json* v = &*parsed;
  while (v->is_object() && v->size() == 1) v = &v->begin().value();
  switch (v->type()) {
    case json::value_t::null:
      return "";
    case json::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v->get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v->get<std::uint64_t>());
    case json::value_t::number_float:
      return base::FormatJSONNumber(v->get<double>());
    case json::value_t::string:
      return v->get<std::string>();
    default:
      return base::WriteJSON(*v);
  }
}

bool hasJSONKey(std::string_view json_text, std::string_view key) {
  const auto v = parse(json_text);
  return v && member(*v, key) != nullptr;
}

std::optional<std::string> onlyJSONValue(std::string_view json_text) {
  const auto v = parse(json_text);
  if (!v || !v->is_object() || v->size() != 1) return std::nullopt;
  return base::WriteJSON(v->begin().value());
}

std::string pipelineContext::Resolve(std::string_view text) { return resolve(text, *this); }

std::string pipelineContext::ResolveHeader(std::string_view text) {
  return resolveWithSessions(text, *this);
}

std::expected<std::string, std::string> pipelineContext::Secret(std::string_view name) {
  if (name.empty() || name == "none") return "";
  if (store_ == nullptr) {
    return std::unexpected(
        base::Sprintf("korvo/runtime: no secrets store configured (ref=%q)", name));
  }
  return store_->Get(name);
}

}  // namespace korvo::runtime
