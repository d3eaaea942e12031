// The allowed folders list.
#include "pathguard/allowed_folders.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "pathguard/path_list.h"
#include "pathguard/pathguard.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "workspace/app_settings.h"

namespace korvo::pathguard {
namespace {

namespace fs = std::filesystem;

// Held while the file is read and decoded, and from reading to writing when it changes.
std::mutex folders_mu;

// Empty when the settings folder is unknown; ReadPathListFile then gives an empty list and
// WritePathListFile fails.
std::string foldersFile() {
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty()) return "";
  return sysutil::FromPath(sysutil::ToPath(dir) / "allowed_folders.json");
}

}  // namespace

std::vector<std::string> LoadAllowedFolders() {
  std::lock_guard lock(folders_mu);
  return ReadPathListFile(foldersFile()).entries;
}

std::expected<std::string, std::string> AllowFolder(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::unexpected("which folder?");
  // A NUL byte is kept away from the file system calls below and is reported as a folder that does
  // not exist.
  if (trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(base::Sprintf("there is no folder %q on this PC", trimmed));
  }
  std::error_code ec;
  const fs::path abs = fs::absolute(sysutil::ToPath(trimmed), ec);
  if (ec) return std::unexpected(ec.message());
  // exists with an error code gives false on a failed check, so such a path is also reported as
  // missing.
  if (!fs::exists(abs, ec)) {
    return std::unexpected(
        base::Sprintf("there is no folder %q on this PC", sysutil::FromPath(abs)));
  }
  std::string folder = sysutil::FromPath(abs);
  // A path that is not a folder, a file for example, stands for its parent folder.
  if (!fs::is_directory(abs, ec)) folder = sysutil::FromPath(abs.parent_path());
  folder = sysutil::CleanPath(folder);
  if (std::string reason = ProtectedReason(folder); !reason.empty()) {
    return std::unexpected(base::Sprintf(
        "%s is a protected place (%s) and cannot be opened to recipes", folder, reason));
  }

  // Making the path absolute and the protected check happen outside the lock; only the read, the
  // duplicate check and the write are held together.
  const std::string file = foldersFile();
  std::lock_guard lock(folders_mu);
  PathList list = ReadPathListFile(file);
  // The entries of a partly read file are not written back, since that would drop whatever came
  // after the damage.
  if (!list.fault.empty()) return std::unexpected(UnreadableListMessage(file, list.fault));
  for (const std::string& entry : list.entries) {
    // An entry that samePath matches stays as stored; the new spelling is returned and nothing is
    // written.
    if (samePath(entry, folder)) return folder;
  }
  list.entries.push_back(folder);
  if (Status written = WritePathListFile(file, list.entries); !written) {
    return std::unexpected(written.error());
  }
  return folder;
}

Status RemoveFolder(std::string_view text) {
  std::lock_guard lock(folders_mu);
  // The text is matched as given, not made absolute or stripped of quotes as AllowFolder does.
  return RemoveFromPathListFile(foldersFile(), text);
}

}  // namespace korvo::pathguard
