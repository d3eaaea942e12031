// The things the person asked the AI to remember (memories.json in the app settings folder),
// which the dashboard edits and the prompt builders read.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/status.h"

namespace korvo::chat {

struct memoryNote {
  std::string id;
  std::string text;
  std::string time;  // RFC 3339
};

// How many notes may be kept, and how long one note's text may be.
inline constexpr std::size_t kMaxMemories = 100;
inline constexpr std::size_t kMaxMemoryBytes = 600;

// memories.json in the app settings folder; "" when there is no usable folder.
std::string memoryPath();

// The notes in file order. A missing, unreadable or undecodable file is an empty list; entries
// that are not objects are passed over. Takes no lock: callers that change the file hold theirs.
std::vector<memoryNote> loadMemories();
std::vector<memoryNote> loadMemoriesFrom(const std::string& path);

// Writes the notes indented by two blanks, owner-only (0600), replacing the file whole; the
// folder is created 0700. Errors: no settings folder, or the file system's sentence.
[[nodiscard]] Status saveMemories(const std::vector<memoryNote>& notes);
[[nodiscard]] Status saveMemoriesTo(const std::string& path, const std::vector<memoryNote>& notes);

// The notes as a JSON list of {"id", "text", "time"} in that member order.
std::string WriteMemories(const std::vector<memoryNote>& notes, int indent = 0);

}  // namespace korvo::chat
