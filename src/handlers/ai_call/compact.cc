// Compaction of large JSON values inside a prompt.
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "handlers/ai_call/ai_call.h"

namespace korvo::handlers {
namespace {

constexpr std::size_t kMinValueBytes = 120;
constexpr std::size_t kMaxTextWithoutSpace = 600;

bool skippedKey(std::string_view key) {
  const std::string k = base::ToLower(key);
  static constexpr std::string_view kSkipped[] = {
      "id",         "node_id",     "objectid",         "sha",   "etag",        "hash",
      "avatar_url", "gravatar_id", "_highlightresult", "_tags", "permissions", "license",
      "owner",      "matchlevel",  "matchedwords"};
  if (std::find(std::begin(kSkipped), std::end(kSkipped), k) != std::end(kSkipped)) return true;
  return k.ends_with("_url") || k.ends_with("_id");
}

// Where the bracket opened at start closes (one past it), skipping brackets inside strings;
// npos when it does not close. work counts the bytes looked at.
std::size_t matchingEnd(std::string_view s, std::size_t start, std::size_t& work) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < s.size(); ++i) {
    ++work;
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

void flattenData(std::string_view prefix, const nlohmann::json& value,
                 std::vector<std::string>& lines, std::set<std::string>& seen) {
  auto add = [&](std::string line) {
    if (seen.insert(line).second) lines.push_back(std::move(line));
  };
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {  // nlohmann::json keeps keys sorted
      if (!skippedKey(key)) flattenData(key, member, lines, seen);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) flattenData(prefix, item, lines, seen);
  } else if (value.is_string()) {
    std::string_view text = base::TrimSpace(value.get_ref<const std::string&>());
    if (text.empty() || text.starts_with("http://") || text.starts_with("https://")) return;
    if (text.size() > kMaxTextWithoutSpace && text.find(' ') == std::string_view::npos) return;
    add(prefix.empty() ? std::string(text) : std::string(prefix) + ": " + std::string(text));
  } else if (value.is_number() || value.is_boolean()) {
    if (!prefix.empty()) add(std::string(prefix) + ": " + base::WriteJSON(value));
  }
}

std::string compactData(std::string_view prompt) {
  // Trying every bracket of a long text that never closes would cost the square of its length;
  // past this budget the rest is copied as it is.
  const std::size_t budget = 8 * prompt.size() + (std::size_t{64} << 10);
  std::size_t work = 0;
  std::string out;
  out.reserve(prompt.size());
  std::size_t i = 0;
  while (i < prompt.size()) {
    const std::size_t next = prompt.find_first_of("{[", i);
    if (next == std::string_view::npos || work > budget) break;
    out.append(prompt.substr(i, next - i));
    const std::size_t end = matchingEnd(prompt, next, work);
    if (end != std::string_view::npos && end - next >= kMinValueBytes) {
      work += end - next;
      if (auto v = base::ParseJSON(prompt.substr(next, end - next))) {
        std::vector<std::string> lines;
        std::set<std::string> seen;
        flattenData("", *v, lines, seen);
        out += base::Join(lines, "\n");
        i = end;
        continue;
      }
    }
    out += prompt[next];
    i = next + 1;
  }
  if (i < prompt.size()) out.append(prompt.substr(i));
  return out;
}

}  // namespace korvo::handlers
