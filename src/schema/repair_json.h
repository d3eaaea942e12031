// Repair of cut-off and loosely written JSON objects in AI answers and recipes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvo::schema {

// Gives a repaired JSON object text: fences removed, open strings and brackets closed, bare keys
// quoted, trailing commas dropped, and as a last resort the end cut back to the last point where
// the object closes. Gives the input unchanged when no repair yields an object.
std::string RepairTruncatedJSON(std::string_view text);

// Quotes bare keys ({name: 1} and {"name:"1"}) and drops commas before } and ]. Single quotes
// are left alone.
std::string fixLooseJSONSyntax(std::string_view text);

// Copies the text, escaping raw line feeds and tabs inside strings, dropping carriage returns
// there, and closes an open string and every open bracket, each closer on a new line.
std::string closeBrackets(std::string_view text);

// At the double quote at quote_pos: a key whose closing quote was put after its colon
// ("name:"...). Gives where to go on from (the second quote) and the name.
struct ColonKey {
  bool found = false;
  std::size_t next = 0;
  std::string_view key;
};
ColonKey colonInsideKey(std::string_view text, std::size_t quote_pos);

}  // namespace korvo::schema
