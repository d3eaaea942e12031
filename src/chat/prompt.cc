/*
 * Builds the plain chat's ChatML prompt in one pass: a fixed system text, then the remembered
 * notes as a bullet list, all closed as the system turn. Each turn that cleanTurns keeps follows,
 * and an open assistant turn comes last. Nothing is cached; the caller passes the turns and notes
 * on every call.
 */
#include "chat/prompt.h"

#include <string>
#include <vector>

#include "base/chatml.h"

namespace korvo::chat {

std::string buildChatPrompt(const std::vector<chatTurn>& turns,
                            const std::vector<memoryNote>& memories) {
  std::string system =
      "You are a helpful assistant inside Quen Engine, a program on this person's PC. Talk naturally and answer in plain words, in the language the person writes in. Keep answers clear and reasonably short. If the person wants something done on their PC (files, web pages, documents, a repeated chore), tell them to press \"Turn this into a recipe\" and Quen Engine will build the steps.";
  system +=
      " What Quen Engine can do for them: read, write and sort files and documents in PDF, Word and Excel; fetch and search web pages; open pages in a real browser, including the person's own accounts, where the person signs in themselves when a page needs a sign-in or a human check, so that no password, token or key is needed; ask the AI on this PC to read or summarise; run jobs on a schedule; watch a folder. Never give the person code to run, and never tell them to create tokens or keys for something Quen Engine can do: offer the recipe instead. This chat itself cannot do anything; the recipe does it. Never write as if something was opened, read or saved.";
  system +=
      " If they want a folder of documents (bills, receipts and so on) turned into a spreadsheet, tell them to use the box \"Turn a folder of documents into a spreadsheet\" just below this chat: they pick the folder and name the columns.";
  if (!memories.empty()) {
    system += "\n\nThings the person asked you to remember:";
    // Each note's text goes through StripChatML before it joins the system text, as turn contents
    // do in cleanTurns.
    for (const memoryNote& n : memories) system += "\n- " + base::StripChatML(n.text);
  }
  std::string prompt = "<|im_start|>system\n" + system + "<|im_end|>\n";
  for (const chatTurn& t : cleanTurns(turns)) {
    // Roles here are only user or assistant, because cleanTurns maps every other role to user.
    prompt += "<|im_start|>" + t.role + "\n" + t.content + "<|im_end|>\n";
  }
  // The prompt ends without an end marker, so the model's reply continues the assistant turn.
  return prompt + "<|im_start|>assistant\n";
}

}  // namespace korvo::chat
