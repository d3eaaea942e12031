// The turn markers of ChatML prompts, which words from a person or a file must never carry.
#pragma once

#include <string>
#include <string_view>

namespace korvo::base {

// The text without "<|im_start|>" and "<|im_end|>", so it can never open or close a turn of a
// prompt. Removing one marker can join the halves of another ("<|im_<|im_end|>end|>"), so it
// repeats until none is left.
std::string StripChatML(std::string_view text);

}  // namespace korvo::base
