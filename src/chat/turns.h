// Conversation turns as every chat prompt records them: the last turns, cleaned and bounded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvo::chat {

struct chatTurn {
  std::string role;  // "user" or "assistant"
  std::string content;
};

// The bounds cleanTurns keeps a conversation within.
inline constexpr std::size_t kMaxTurns = 16;
inline constexpr std::size_t kMaxTurnBytes = 4000;
inline constexpr std::size_t kMaxConversationBytes = 7000;

// The last kMaxTurns turns; each role "assistant" or "user" (anything else becomes "user"), each
// content without ChatML markers and trimmed, a content over kMaxTurnBytes cut to that many bytes
// at a character boundary and followed by "..."; empty turns dropped; then the oldest turns
// dropped while more than one is left and the contents together pass kMaxConversationBytes.
std::vector<chatTurn> cleanTurns(const std::vector<chatTurn>& turns);

}  // namespace korvo::chat
