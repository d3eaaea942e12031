// The list files of both allow lists: tolerant reading and atomic, owner-only writing.
#include "pathguard/path_list.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "pathguard/pathguard.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::pathguard {
namespace {

namespace fs = std::filesystem;

// Only the four JSON blank characters are skipped.
std::string_view skipSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// The strings of a damaged array, read one by one until the first fault.
std::vector<std::string> decodedPrefix(std::string_view text) {
  // Each string is found by scanning to its closing quote, stepping over the character after any
  // backslash, and is then decoded alone by ParseJSON so its escapes are honoured. For ["a", "b",
  // 3] it gives "a" and "b"; for ["a" "b"] it gives only "a", since no comma follows.
  std::vector<std::string> out;
  text = skipSpace(text);
  if (text.empty() || text.front() != '[') return out;
  text.remove_prefix(1);
  while (true) {
    text = skipSpace(text);
    if (text.empty() || text.front() != '"') return out;
    std::size_t end = 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return out;
    auto value = base::ParseJSON(text.substr(0, end + 1));
    if (!value || !value->is_string()) return out;
    out.push_back(value->get<std::string>());
    text = skipSpace(text.substr(end + 1));
    if (text.empty() || text.front() != ',') return out;
    text.remove_prefix(1);
  }
}

// Written beside and renamed into place, owner-only, in a folder created owner-only.
Status replaceFile(const std::string& file, std::string_view data) {
  // A bare file name has no parent folder, so no folder is created.
  const std::string dir = sysutil::FromPath(sysutil::ToPath(file).parent_path());
  if (!dir.empty()) {
    if (Status made = sysutil::MakeDirsWithMode(dir, 0700); !made) return made;
  }
  return sysutil::ReplaceFileAtomic(file, data, 0600);
}

}  // namespace

PathList ReadPathListFile(const std::string& file) {
  PathList list;
  if (file.empty()) return list;
  std::error_code ec;
  // With symlink_status a dangling link does not count as missing: it is read, fails and sets
  // fault, so it is never written over. A file that does not exist gives an empty list without
  // fault, and a later write creates it.
  if (!fs::exists(fs::symlink_status(sysutil::ToPath(file), ec))) return list;
  auto text = sysutil::ReadWhole(file);
  if (!text) {
    list.fault = text.error().message;
    return list;
  }
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // saved by a Windows editor
  // A file that holds only blanks counts as an empty list, not a fault.
  if (base::TrimSpace(body).empty()) return list;
  auto value = base::ParseJSON(body);
  if (!value) {
    // The readable first entries are kept for the LoadAllowed functions, while the fault stops
    // writers from replacing the file.
    list.entries = decodedPrefix(body);
    list.fault = value.error();
    return list;
  }
  if (!value->is_array()) {
    list.fault = "the file does not hold a list";
    return list;
  }
  for (const nlohmann::json& entry : *value) {
    // Entries read before a non-text one stay in entries beside the fault.
    if (!entry.is_string()) {
      list.fault = "an entry of the list is not a text";
      return list;
    }
    list.entries.push_back(entry.get<std::string>());
  }
  return list;
}

Status WritePathListFile(const std::string& file, const std::vector<std::string>& entries) {
  if (file.empty()) return Fail("korvo/handlers: the app settings folder cannot be found");
  // nlohmann::json turns the vector into an array of strings, and the added newline ends the file.
  return replaceFile(file,
                     base::WriteJSON(nlohmann::json(entries), base::JSONStyle{.indent = 2}) + "\n");
}

std::string UnreadableListMessage(const std::string& file, const std::string& fault) {
  return base::Sprintf(
      "korvo/handlers: %s could not be read (%v), so it was left as it is. Correct or delete that file, then try again",
      file, fault);
}

Status RemoveFromPathListFile(const std::string& file, std::string_view text) {
  // The text is only trimmed, and samePath decides whether it equals each stored entry. The list
  // is written back even when nothing was dropped.
  const std::string_view trimmed = base::TrimSpace(text);
  PathList list = ReadPathListFile(file);
  if (!list.fault.empty()) return Fail(UnreadableListMessage(file, list.fault));
  std::vector<std::string> kept;
  for (std::string& entry : list.entries) {
    if (!samePath(entry, trimmed)) kept.push_back(std::move(entry));
  }
  return WritePathListFile(file, kept);
}

}  // namespace korvo::pathguard
