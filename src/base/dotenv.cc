// The .env reader: NAME=VALUE lines with comments, quotes and "export", never overriding.
#include "base/dotenv.h"

#include <cstdlib>

#include "base/text.h"

namespace korvo::base {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A double-quoted value from just after its opening quote; *end gets the position after the
// closing quote. False when no closing quote follows.
bool readDoubleQuoted(std::string_view text, std::size_t start, std::string* value,
                      std::size_t* end) {
  value->clear();
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      *end = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < text.size()) {
      constexpr std::string_view kEscaped = "nrt\"\\";
      constexpr std::string_view kMeant = "\n\r\t\"\\";
      const std::size_t k = kEscaped.find(text[i + 1]);
      if (k != std::string_view::npos) {
        *value += kMeant[k];
        ++i;
        continue;
      }  // any other backslash is kept as written
    }
    *value += c;
  }
  return false;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;

    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.starts_with("export") && trimmed.size() > 6 && isBlank(trimmed[6])) {
      trimmed = TrimSpace(trimmed.substr(7));
    }
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(trimmed.substr(0, eq));
    if (!validName(name)) continue;
    const std::string_view after = trimmed.substr(eq + 1);
    std::string_view raw = TrimSpace(after);

    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      // Offsets into the whole text, so a quoted value can run on past this line.
      const std::size_t open = static_cast<std::size_t>(raw.data() - text.data());
      std::size_t end = 0;
      bool closed = false;
      if (raw.front() == '"') {
        closed = readDoubleQuoted(text, open + 1, &value, &end);
      } else {
        const std::size_t close = text.find('\'', open + 1);
        if (close != std::string_view::npos) {
          value = std::string(text.substr(open + 1, close - open - 1));
          end = close + 1;
          closed = true;
        }
      }
      if (closed) {
        pairs.emplace_back(std::string(name), std::move(value));
        // Whatever follows the closing quote on its line is a comment or noise.
        const std::size_t next = text.find('\n', end);
        pos = next == std::string_view::npos ? text.size() : next + 1;
        continue;
      }
      // No closing quote anywhere: the line is read as an unquoted value.
    }
    std::string_view unquoted = after;
    for (std::size_t i = 1; i < after.size(); ++i) {
      if (after[i] == '#' && isBlank(after[i - 1])) {
        unquoted = after.substr(0, i);
        break;
      }
    }
    pairs.emplace_back(std::string(name), std::string(TrimSpace(unquoted)));
  }
  return pairs;
}

}  // namespace korvo::base
