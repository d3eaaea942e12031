/*
 * Removes ChatML turn markers from text, repeating full passes until one changes nothing.
 */
#include "base/chatml.h"

#include <utility>

#include "base/text.h"

namespace korvo::base {

std::string StripChatML(std::string_view text) {
  std::string out(text);
  while (true) {
    std::string next = ReplaceAll(ReplaceAll(out, "<|im_start|>", ""), "<|im_end|>", "");
    if (next == out) return out;
    out = std::move(next);
  }
}

}  // namespace korvo::base
