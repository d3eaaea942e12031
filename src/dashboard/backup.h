// Backups of the person's work into one zip file on the Desktop, and their restore.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "dashboard/http_server.h"

namespace korvo::dashboard {

// A file larger than this is neither put into a backup nor restored from one.
inline constexpr std::int64_t kMaxBackupFileBytes = std::int64_t{20} << 20;
// A backup with more entries than this is refused whole, and a restore stops once it has
// unpacked this many bytes, so a crafted zip cannot fill the disk or keep the server busy.
inline constexpr std::int64_t kMaxRestoreEntries = 20000;
inline constexpr std::int64_t kMaxRestoreBytes = std::int64_t{256} << 20;
// Where restored copies that differ from the recipe on disk go, below the recipes folder: its
// name starts with "_", so the listing, the schedule runner and the folder watcher pass it over.
inline constexpr const char* kRestoredFolder = "_restored";

// The folders a backup reads and a restore writes.
struct BackupPlaces {
  std::string desktop;   // where backups lie
  std::string recipes;   // the recipes folder
  std::string settings;  // the app settings folder
};
// The places of this workspace: the results folder of desktop_dir, the recipes folder, the app
// settings folder.
BackupPlaces DefaultBackupPlaces();

struct BackupMade {
  std::string path;
  std::int64_t files = 0;  // recipes and settings files, not the read-me
};

// Writes "Quen Engine backup YYYY-MM-DD HHMM.zip" in the Desktop folder: every regular file of at
// most kMaxBackupFileBytes below the recipes folder (links are not followed), the settings files
// that exist, and "READ ME.txt". The zip is written owner-only (0600) under a temporary name and
// renamed into place only when whole, so a failure leaves an earlier backup of the same name as it
// was and no half-written file.
[[nodiscard]] std::expected<BackupMade, std::string> writeBackup(
    const BackupPlaces& places, std::chrono::system_clock::time_point now);

// Names of the Desktop's files "Quen Engine backup *.zip", newest (greatest name) first.
std::vector<std::string> listBackups(const std::string& desktop);

// What a restore may do beyond recipes and plain settings files.
struct RestoreOptions {
  // The allow lists of the backup are applied only when asked for, and then entry by entry
  // through the allow lists' own functions, which refuse protected places.
  bool allow_programs = false;
  bool allow_folders = false;
};

struct RestoreCounts {
  std::int64_t recipes = 0;
  std::int64_t settings = 0;
  std::int64_t kept = 0;     // settings files on disk that differ from the backup, left as they are
  std::int64_t skipped = 0;  // entries passed over: unsafe names, links, too large, unreadable
};

// Restores the backup at zip_path. Recipes go below the recipes folder only: names are judged
// as bytes (NUL, a leading "/" or "\", a drive, any ".." part split on "/" and "\" are refused),
// the target must lie below the folder once cleaned, link entries are passed over, and folders
// and files are opened without following links. A recipe that exists with other content is
// written below kRestoredFolder instead. Errors: "that is not a Quen Engine backup (...)",
// "that zip has no recipes or settings from Quen Engine in it", the entry and byte caps, or the
// first write failure (what was restored before it stays).
[[nodiscard]] std::expected<RestoreCounts, std::string> restoreBackup(
    const std::string& zip_path, const BackupPlaces& places, const RestoreOptions& options);

// "/korvo/backup" and "/korvo/restore".
Response backupRoute(const Request& req);
Response restoreRoute(const Request& req);

}  // namespace korvo::dashboard
