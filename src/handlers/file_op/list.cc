// The file step's list operation: a folder's entries, by kind and day, optionally saved to a file.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "handlers/file_op/internal.h"
#include "handlers/path_failure.h"
#include "handlers/payload.h"
#include "pathguard/pathguard.h"
#include "sysutil/files.h"

namespace korvo::handlers::fileop {
namespace {

struct Entry {
  std::string name;
  bool dir = false;
  std::time_t modified = 0;
};

// The folder's entries sorted by name. An entry that goes away before its details are read
// (another program is changing the folder) is left out.
std::expected<std::vector<Entry>, std::string> readFolder(const std::string& folder) {
  auto listed = sysutil::ListFolder(folder);
  if (!listed) return std::unexpected(listed.error());
  std::vector<Entry> entries;
  entries.reserve(listed->size());
  for (sysutil::FolderEntry& e : *listed) {
    entries.push_back({std::move(e.name), e.kind == sysutil::FileKind::kFolder,
                       static_cast<std::time_t>(e.modified)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// The start of the person's current calendar day, in their own time zone.
std::time_t startOfLocalDay() {
  ::tzset();  // a time zone changed since the last call counts
  std::time_t now = std::time(nullptr);
  std::tm day{};
  ::localtime_r(&now, &day);
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  day.tm_isdst = -1;
  return std::mktime(&day);
}

bool isImage(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::ToLower(name.substr(dot));
  for (const char* want : {".jpg", ".jpeg", ".png", ".gif", ".tiff", ".bmp"}) {
    if (ext == want) return true;
  }
  return false;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The kept entries' full paths, or "file_op/list: ..." when the folder cannot be read.
std::expected<std::vector<std::string>, std::string> listFolder(const std::string& folder,
                                                                const nlohmann::json& payload) {
  auto entries = readFolder(folder);
  if (!entries) return std::unexpected("file_op/list: " + entries.error());
  const std::optional<std::string> typeValue = payload::String(payload, "type");
  const std::string type = typeValue ? base::ToLower(*typeValue) : "";
  const std::optional<std::string> filter = payload::String(payload, "filter");
  const bool today = filter && (*filter == "today" || *filter == "created_today");
  const std::time_t dayStart = today ? startOfLocalDay() : 0;
  std::vector<std::string> paths;
  for (const Entry& e : *entries) {
    bool keep;
    if (type.empty() || type == "file") {
      keep = !e.dir;
    } else if (type == "dir") {
      keep = e.dir;
    } else if (type == "image") {
      keep = !e.dir && isImage(e.name);
    } else {
      keep = true;
    }
    if (keep && today) keep = e.modified >= dayStart;
    if (keep) paths.push_back(joinPath(folder, e.name));
  }
  return paths;
}

// The first of the folder keys that holds something once filled and trimmed.
std::string folderFromPayload(const Step& step) {
  for (const char* key : {"folder", "directory", "dir", "path", "source"}) {
    const std::optional<std::string> raw = payload::String(step.payload, key);
    if (!raw) continue;
    std::string filled(base::TrimSpace(step.pc.Resolve(*raw)));
    if (!filled.empty()) return filled;
  }
  return "";
}

}  // namespace

Output List(const Step& step) {
  auto target = sysutil::Stat(step.resolved);
  const bool targetIsFolder = target && target->kind == sysutil::FileKind::kFolder;
  const std::string named = targetIsFolder ? "" : folderFromPayload(step);
  if (named.empty()) {
    auto paths = listFolder(step.resolved, step.payload);
    if (!paths) return FailedStep(paths.error());
    return {.Success = true,
            .Data = base::WriteJSON(nlohmann::json(*paths)),
            .Meta = nlohmann::json{{"count", paths->size()}}};
  }
  // The target is the file that receives the list of the named folder.
  auto folder = pathguard::CheckPath(named, pathguard::PathUse::kRead);
  if (!folder) return pathFailure(folder.error());
  auto paths = listFolder(*folder, step.payload);
  if (!paths) return FailedStep(paths.error());
  auto file = pathguard::CheckPath(step.resolved, pathguard::PathUse::kChange);
  if (!file) return pathFailure(file.error());
  std::string text = base::Join(*paths, "\r\n") + "\r\n";
  Output wrote = WriteContent(
      Step{.target = step.target, .resolved = *file, .payload = step.payload, .pc = step.pc}, text);
  if (!wrote.Success) return wrote;
  return {
      .Success = true,
      .Data = base::Sprintf("listed %d files and saved the list to %s", paths->size(), step.target),
      .Meta = nlohmann::json{{"count", paths->size()}, {"files", *paths}}};
}

}  // namespace korvo::handlers::fileop
