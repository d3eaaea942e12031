// File-name filters of the kind a loop step takes: extensions or simple name patterns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::base {

// A file-name filter: comma-separated extensions ("pdf", ".txt") or patterns ("inv_*.pdf",
// "report-?.csv", "[ab]*"), all compared in lower case; blank accepts every file. Built once per
// step; a pattern with an unclosed class or a trailing escape is refused.
class FileMatcher {
 public:
  [[nodiscard]] static std::expected<FileMatcher, std::string> New(std::string_view match);
  bool Matches(std::string_view file_name) const;

  // One element of a pattern: * any run of characters, ? one character, [a-z] or [^a-z] one
  // character of a class, anything else (or a character after \) itself.
  struct Token {
    enum Kind : std::uint8_t { kStar, kAny, kChar, kClass } kind = kChar;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  std::vector<std::string> extensions_;  // with the leading dot
  std::vector<std::vector<Token>> patterns_;
};

}  // namespace korvo::base
