// The prompt of the dashboard's plain chat: what the engine can do, the person's memories, and
// the cleaned conversation, in ChatML.
#pragma once

#include <string>
#include <vector>

#include "chat/memories.h"
#include "chat/turns.h"

namespace korvo::chat {

// "<|im_start|>system\n" + the system text (with "Things the person asked you to remember:" and
// one "- " line per note when there are notes) + "<|im_end|>\n", each cleaned turn as
// "<|im_start|>ROLE\nCONTENT<|im_end|>\n", then "<|im_start|>assistant\n".
std::string buildChatPrompt(const std::vector<chatTurn>& turns,
                            const std::vector<memoryNote>& memories);

}  // namespace korvo::chat
