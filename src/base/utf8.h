// Well-formed UTF-8: the rule the JSON reader, the writer and the repairs agree on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvo::base {

// Length of the well-formed UTF-8 sequence starting at p (Unicode table 3-7: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when the byte at p does not start one. n is the
// number of bytes available from p, at least 1.
std::size_t ValidUTF8Length(const unsigned char* p, std::size_t n);

// Offset of the first byte that is not part of well-formed UTF-8, or text.size().
std::size_t FirstInvalidUTF8(std::string_view text);

// The text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD, starting the
// work at `from`, the first such byte (FirstInvalidUTF8).
std::string ReplaceInvalidUTF8(std::string_view text, std::size_t from);

// The longest start of text of at most max_bytes that does not end inside a character: the cut
// backs off over UTF-8 continuation bytes. The whole text when it is short enough.
std::string_view CutUTF8(std::string_view text, std::size_t max_bytes);

}  // namespace korvo::base
