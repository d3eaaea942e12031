// Small text helpers shared by every area: trimming, letter case, splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvo::base {

// Removes leading and trailing white space, Unicode spaces included (U+00A0, U+2003, ...).
std::string_view TrimSpace(std::string_view s);

// TrimSpace, then double quotes removed from both ends: a path as a file manager copies it.
std::string_view TrimSpaceAndQuotes(std::string_view s);

// The length in bytes of the white-space character at s[i] (ASCII or Unicode space), or 0.
std::size_t SpaceLengthAt(std::string_view s, std::size_t i);

// White space (Unicode included) collapsed to single blanks, none at either end.
std::string CollapseSpace(std::string_view text);

// Lower-cases every letter, in any script; bytes that are not valid UTF-8 stay as they are.
std::string ToLower(std::string_view s);

// Upper-cases every letter, in any script, one character for one (ß stays ß); bytes that are not
// valid UTF-8 stay as they are.
std::string ToUpper(std::string_view s);

// Lower-cases A to Z only.
std::string ToLowerASCII(std::string_view s);

// Equal without regard to the letter case of A to Z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s begins with prefix, without regard to the letter case of A to Z.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// Splits at every occurrence of sep (a non-empty separator); "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Every occurrence of from (not empty) replaced by to, left to right; the result is not scanned
// again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace korvo::base
