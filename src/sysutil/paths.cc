// Path text on every platform: lexical cleaning, and the leading path of a sentence.
#include "sysutil/paths.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/dotenv.h"
#include "base/text.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"

namespace korvo::sysutil {
namespace {

// Splits text into words at blank runs, asking base::SpaceLengthAt how many bytes the blank at i
// spans (0 when none). Leading, trailing or repeated blanks yield no empty words: "  a  bc " gives
// ["a", "bc"].
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t n = base::SpaceLengthAt(text, i);
    if (n > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  // The last word when the text does not end in a blank.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // lexically_normal can keep a trailing separator, as in "foo/bar/.." giving "foo/", which the
  // loop below strips.
  std::string cleaned = FromPath(ToPath(path).lexically_normal());
  if (cleaned.empty()) return ".";
  const auto isSep = [](char c) {
    // Off Windows a backslash is an ordinary file-name character, so only '/' counts there.
    return c == '/' || (std::filesystem::path::preferred_separator == '\\' && c == '\\');
  };
  // The separator that is the root itself ("/" or "C:\") stays.
  while (cleaned.size() > 1 && isSep(cleaned.back()) && !ToPath(cleaned).relative_path().empty()) {
    // "foo/" loses its slash; "/" stays because its size is 1, and "C:\" stays because its
    // relative part is empty.
    cleaned.pop_back();
  }
  return cleaned;
}

std::string existingPrefix(std::string_view text) {
  const std::vector<std::string_view> words = fields(text);
  // The longest run is tried first, so when both "My" and "My Docs" exist, "My Docs" wins. The
  // words are rejoined with single spaces.
  for (std::size_t n = words.size(); n >= 1; --n) {
    std::string candidate;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) candidate += ' ';
      candidate += words[i];
    }
    // Trailing punctuation goes, so "/tmp/x." is tried as "/tmp/x".
    while (!candidate.empty() &&
           std::string_view(".,;:)'\"").find(candidate.back()) != std::string_view::npos) {
      candidate.pop_back();
    }
    // The run was nothing but punctuation.
    if (candidate.empty()) continue;
    // With an error_code, exists() reports a path it cannot inspect as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(ToPath(candidate), ec)) return candidate;
  }
  return "";
}

void LoadDotEnv(const std::string& path) {
  auto text = ReadWhole(path);
  // A missing or unreadable file is skipped quietly.
  if (!text) return;
  // A name already in the environment keeps its value.
  for (const auto& [name, value] : base::ParseDotEnv(*text)) SetEnvIfUnset(name, value);
}

}  // namespace korvo::sysutil
