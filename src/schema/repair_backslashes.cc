// Doubling stray backslashes inside JSON strings, path strings above all.
#include "schema/repair_backslashes.h"

namespace korvo::schema {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text right after an opening quote begins like C:\ (a drive letter, colon, backslash).
bool startsWithDrive(std::string_view text, std::size_t i) {
  // The bound check makes sure all three bytes exist, so a string like "C: cut off at the end of
  // the text is not treated as a path.
  return i + 2 < text.size() && isLetter(text[i]) && text[i + 1] == ':' && text[i + 2] == '\\';
}

}  // namespace

std::string RepairBackslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  bool is_path = false;
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        // Path mode is decided once per string, from the bytes right after its opening quote, and
        // holds until the closing quote.
        is_path = startsWithDrive(text, i + 1);
      }
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    bool has_next = i + 1 < text.size();
    // A doubled backslash or \" passes through as a pair and both bytes are skipped. So "a\\b"
    // stays as it is, and an escaped quote never ends the string, even in a path.
    if (has_next && (next == '\\' || next == '"')) {
      out.push_back(c);
      out.push_back(next);
      ++i;
      continue;
    }
    // Outside paths, a backslash before a valid escape letter is kept single. In a path string
    // even these are doubled, so "C:\new" becomes "C:\\new" rather than holding a line feed.
    if (!is_path && has_next &&
        (next == '/' || next == 'b' || next == 'f' || next == 'n' || next == 'r' || next == 't' ||
         next == 'u')) {
      out.push_back(c);
      continue;
    }
    // Any other backslash, including one that ends the text, is doubled.
    out.append("\\\\");
    changed = true;
  }
  if (!changed) return "";
  return out;
}

}  // namespace korvo::schema
