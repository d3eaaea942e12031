/*
 * Bounds a conversation in two passes. The first keeps the last kMaxTurns turns, cleaned and cut,
 * with empty ones dropped; the second drops the oldest turns until the total fits.
 */
#include "chat/turns.h"

#include <string>
#include <vector>

#include "base/chatml.h"
#include "base/text.h"
#include "base/utf8.h"

namespace korvo::chat {

std::vector<chatTurn> cleanTurns(const std::vector<chatTurn>& turns) {
  // For 20 turns first is 4, so turns 4 to 19 are kept.
  const std::size_t first = turns.size() > kMaxTurns ? turns.size() - kMaxTurns : 0;
  std::vector<chatTurn> out;
  for (std::size_t i = first; i < turns.size(); ++i) {
    std::string content(base::TrimSpace(base::StripChatML(turns[i].content)));
    if (content.size() > kMaxTurnBytes) {
      content = std::string(base::CutUTF8(content, kMaxTurnBytes)) + "...";
    }
    if (content.empty()) continue;
    out.push_back({turns[i].role == "assistant" ? "assistant" : "user", std::move(content)});
  }
  std::size_t total = 0;
  for (const chatTurn& t : out) total += t.content.size();
  std::size_t drop = 0;
  // The newest turn is kept even when it is alone; it is at most kMaxTurnBytes plus three bytes,
  // so it stays within the bound.
  while (total > kMaxConversationBytes && out.size() - drop > 1) {
    total -= out[drop].content.size();
    ++drop;
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  return out;
}

}  // namespace korvo::chat
