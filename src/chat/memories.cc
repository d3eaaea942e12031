/*
 * Keeps the person's memory notes in memories.json in the app settings folder. loadMemoriesFrom
 * reads the file under a size cap, parses it and turns each object in a top-level array into a
 * note; any failure means no notes. saveMemoriesTo creates the folder first, then writes
 * WriteMemories's two-blank-indented output with a trailing newline through an atomic replace. The
 * forms without a path only supply memoryPath.
 */
#include "chat/memories.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/app_settings.h"

namespace korvo::chat {
namespace {

// A memories file is a few kilobytes; anything far larger is not one of ours.
constexpr std::int64_t kMaxFileBytes = std::int64_t{8} << 20;

}  // namespace

std::string memoryPath() {
  const std::string dir = workspace::AppSettingsDir();
  // With no settings folder the path is "", which load treats as no file and save as an error.
  if (dir.empty()) return "";
  return sysutil::JoinPath(dir, "memories.json");
}

std::vector<memoryNote> loadMemories() { return loadMemoriesFrom(memoryPath()); }

std::vector<memoryNote> loadMemoriesFrom(const std::string& path) {
  std::vector<memoryNote> notes;
  if (path.empty()) return notes;
  auto bytes = sysutil::ReadWhole(path, kMaxFileBytes, /*no_follow=*/true);
  if (!bytes) return notes;
  auto parsed = base::ParseJSON(*bytes);
  // Anything but a JSON array, a parse failure included, gives an empty list rather than an error.
  if (!parsed || !parsed->is_array()) return notes;
  for (const nlohmann::json& item : *parsed) {
    if (!item.is_object()) continue;
    notes.push_back({base::TextMember(item, "id"), base::TextMember(item, "text"),
                     base::TextMember(item, "time")});
  }
  return notes;
}

std::string WriteMemories(const std::vector<memoryNote>& notes, int indent) {
  base::JSONWriter w({.indent = indent});
  w.BeginArray();
  for (const memoryNote& n : notes) {
    w.BeginObject();
    w.Key("id");
    w.String(n.id);
    w.Key("text");
    w.String(n.text);
    w.Key("time");
    w.String(n.time);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

Status saveMemories(const std::vector<memoryNote>& notes) {
  return saveMemoriesTo(memoryPath(), notes);
}

Status saveMemoriesTo(const std::string& path, const std::vector<memoryNote>& notes) {
  if (path.empty()) return std::unexpected("there is no settings folder to keep memories in");
  // The folder is taken from the path itself, so any path given to saveMemoriesTo gets its own
  // parent folder created.
  const std::string dir = sysutil::FromPath(sysutil::ToPath(path).parent_path());
  if (Status st = sysutil::MakeDirsWithMode(dir, 0700); !st) return st;
  return sysutil::ReplaceFileAtomic(path, WriteMemories(notes, 2) + "\n", 0600);
}

}  // namespace korvo::chat
