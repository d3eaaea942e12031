// Backups into one zip file on the Desktop and their restore, which writes only below the
// recipes folder and the settings folder, never through a link, within fixed caps.
#include "dashboard/backup.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "dashboard/json_body.h"
#include "formats/zip.h"
#include "pathguard/allowed_folders.h"
#include "pathguard/allowed_programs.h"
#include "runtime/resolver.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/app_settings.h"
#include "workspace/workspace.h"

namespace korvo::dashboard {
namespace {

namespace fs = std::filesystem;

// writeBackup names each file with this prefix, a "%Y-%m-%d %H%M" stamp and ".zip". Two backups in
// the same minute therefore share one name, and the later replaces the earlier. listBackups
// selects files by this prefix and ending.
constexpr std::string_view kBackupPrefix = "Quen Engine backup ";
constexpr std::size_t kRestoreBodyLimit = 4096;
constexpr int kDeflateLevel = 6;
// These seven names are the only settings files written into a backup. They are also the only
// names accepted under "settings/" on restore.
constexpr std::array<const char*, 7> kSettingsFiles = {
    "memories.json",         "lessons.json",         "run_history.jsonl", "ai_choice.json",
    "allowed_programs.json", "allowed_folders.json", "korvo_prefs.json"};

std::string readMeText(const BackupPlaces& places, const std::tm& t) {
  static constexpr std::array<const char*, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  // The date is built by hand. tm_mon 2 gives "March", and "% 12" keeps the index inside the
  // table. tm_year plus 1900 gives the full year.
  const std::string when = std::to_string(t.tm_mday) + " " +
                           kMonths[static_cast<std::size_t>(t.tm_mon) % 12] + " " +
                           std::to_string(t.tm_year + 1900) + ", " + base::FormatTime("%H:%M", t);
  std::string text;
  for (const std::string& line : {
           base::Sprintf("Quen Engine backup, made %s.", when),
           std::string(),
           std::string("The folder \"recipes\" holds every recipe as plain files. To use them "
                       "again, copy them into the recipes folder:"),
           "  " + places.recipes,
           std::string(),
           std::string("The folder \"settings\" holds the memories, the run history and the "
                       "allowed programs and folders."),
           std::string("Reports and other results stay where the recipes saved them; they are "
                       "not in this backup."),
           std::string("The program's key and saved sign-ins are not included."),
       }) {
    // Each line ends in CR LF.
    text += line + "\r\n";
  }
  return text;
}

struct Collected {
  std::string name;
  std::string data;
};

// Every regular file below the recipes folder, links not followed, as "recipes/REL".
std::vector<Collected> collectRecipes(const std::string& recipes) {
  // A walk error ends the loop, keeping what was gathered so far. Folders that cannot be opened
  // for lack of permission are skipped instead.
  std::vector<Collected> out;
  std::error_code ec;
  const fs::path root = sysutil::ToPath(recipes);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // is_regular_file follows a link, so a link to a file would pass it; the is_symlink test drops
    // such links.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    auto data = sysutil::ReadWhole(sysutil::FromPath(it->path()), kMaxBackupFileBytes,
                                   /*no_follow=*/true);
    if (!data) continue;  // too large, gone, or unreadable: passed over
    // Names use forward slashes relative to the root, e.g. ROOT/a/b.yaml becomes
    // "recipes/a/b.yaml". The list is sorted so zip entries come in name order.
    out.push_back(
        {"recipes/" + it->path().lexically_relative(root).generic_string(), std::move(*data)});
  }
  std::sort(out.begin(), out.end(),
            [](const Collected& a, const Collected& b) { return a.name < b.name; });
  return out;
}

// The recipe entry's parts below "recipes", or nullopt when its name is not safe to write: a NUL,
// a leading separator, a drive or stream (":"), or a ".." part.
std::optional<std::vector<std::string>> safeParts(std::string_view name) {
  // Both "/" and "\" split parts, and empty and "." parts are dropped. For example, "recipes//./x"
  // gives {"recipes","x"}, while "recipes/../x" or "recipes/c:x" gives nullopt. An empty name
  // yields an empty vector.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&]() -> bool {
    if (part == "..") return false;
    if (part.find(':') != std::string::npos) return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      part += c;
    }
  }
  if (!flush()) return std::nullopt;
  return parts;
}

enum class Existing : std::uint8_t { kMissing, kSame, kDifferent };

// What lies at path now, compared with data; read without following a link (a link counts as
// different, so nothing is ever written through it).
Existing compareWith(const std::string& path, std::string_view data) {
  auto kind = sysutil::LinkKind(path);
  // Only a definite not-found counts as missing. Any other LinkKind error, or a failed read (too
  // large, a link, not regular), counts as different, so the restore never writes over it.
  if (!kind && kind.error() == sysutil::kErrNotFound) return Existing::kMissing;
  auto on_disk = sysutil::ReadWhole(path, kMaxBackupFileBytes, /*no_follow=*/true);
  return on_disk && *on_disk == data ? Existing::kSame : Existing::kDifferent;
}

// Creates each folder of parts below root, one at a time, refusing any that is a link.
Status makeFoldersBelow(const std::string& root, const std::vector<std::string>& parts) {
  // Each level is created with an existing folder accepted, then checked with LinkKind. For parts
  // {"a","b"} that is ROOT/a, then ROOT/a/b; a link or file standing in for either stops the
  // write.
  std::string at = root;
  for (const std::string& p : parts) {
    at = sysutil::JoinPath(at, p);
    if (auto made = sysutil::MakeDir(at, 0755); !made && made.error() != sysutil::kErrExists) {
      return std::unexpected(base::Sprintf("mkdir %s: %s", at, sysutil::ErrnoText(made.error())));
    }
    auto kind = sysutil::LinkKind(at);
    if (!kind || *kind != sysutil::FileKind::kFolder) {
      return std::unexpected(base::Sprintf("%q is not a folder", at));
    }
  }
  return {};
}

// Writes data as a new file (0600) at root/parts, through a file beside it renamed into place.
Status writeBelow(const std::string& root, const std::vector<std::string>& parts,
                  std::string_view data) {
  // The last part is the file name and the rest are folders. parts must not be empty; the restore
  // always passes at least one.
  std::vector<std::string> folders(parts.begin(), parts.end() - 1);
  if (Status st = makeFoldersBelow(root, folders); !st) return st;
  std::string target = root;
  for (const std::string& p : parts) target = sysutil::JoinPath(target, p);
  auto file = sysutil::NewFileBeside::Create(target, 0600);
  if (!file) return std::unexpected(base::Sprintf("write %s: %s", target, file.error()));
  if (auto st = file->Write(data); !st)
    return std::unexpected("write " + target + ": " + st.error());
  if (auto st = file->Finish(); !st) return std::unexpected("write " + target + ": " + st.error());
  if (auto st = file->Commit(); !st) return std::unexpected("write " + target + ": " + st.error());
  return {};
}

std::string resolved(const std::string& dir) {
  std::error_code ec;
  // weakly_canonical resolves the links in the part of the path that exists. On error the folder
  // is used as given.
  fs::path p = fs::weakly_canonical(sysutil::ToPath(dir), ec);
  return ec ? dir : sysutil::FromPath(p);
}

// Applies a backed-up allow list entry by entry through the list's own allow function.
template <class Allow>
bool applyAllowList(std::string_view data, Allow allow, RestoreCounts& counts) {
  // Returns false only when the data is not a JSON array. Each non-string entry, or string the
  // list refuses, adds one to skipped. For example, ["a", 3, "b"] with "b" refused gives 2 skipped
  // and true.
  auto parsed = base::ParseJSON(data);
  if (!parsed || !parsed->is_array()) return false;
  for (const nlohmann::json& entry : *parsed) {
    if (!entry.is_string() || !allow(entry.get<std::string>())) ++counts.skipped;
  }
  return true;
}

}  // namespace

BackupPlaces DefaultBackupPlaces() {
  return {.desktop = runtime::getActiveDesktopDir(),
          .recipes = workspace::RecipesDir(),
          .settings = workspace::AppSettingsDir()};
}

std::expected<BackupMade, std::string> writeBackup(const BackupPlaces& places,
                                                   std::chrono::system_clock::time_point now) {
  // A missing Desktop is refused before anything is read.
  if (places.desktop.empty()) return std::unexpected("there is no Desktop folder to write it to");
  const std::tm local = base::LocalTime(now);
  const std::string path =
      sysutil::JoinPath(places.desktop, std::string(kBackupPrefix) +
                                            base::FormatTime("%Y-%m-%d %H%M", local) + ".zip");
  std::vector<Collected> files = collectRecipes(places.recipes);
  if (!places.settings.empty()) {
    for (const char* name : kSettingsFiles) {
      auto data = sysutil::ReadWhole(sysutil::JoinPath(places.settings, name), kMaxBackupFileBytes,
                                     /*no_follow=*/true);
      // A settings file that is missing, a link or too large is left out without a word.
      if (data) files.push_back({std::string("settings/") + name, std::move(*data)});
    }
  }
  const std::string readme = readMeText(places, local);
  std::vector<formats::ZipEntry> entries;
  entries.reserve(files.size() + 1);
  for (const Collected& f : files) entries.push_back({f.name, f.data});
  // The read-me goes in last and is not counted in the file count returned.
  entries.push_back({"READ ME.txt", readme});
  auto zip = formats::ZipDeflated(entries, kDeflateLevel);
  if (!zip)
    return std::unexpected(zip.error().empty() ? "the zip could not be built" : zip.error());
  // The Desktop folder is made, if missing, only after the zip has been built.
  if (Status st = sysutil::MakeDirsWithMode(places.desktop, 0755); !st) {
    return std::unexpected(st.error());
  }
  // It holds the memories and the run history: owner-only from its creation, and renamed over an
  // earlier backup of the same minute only once whole.
  auto out = sysutil::NewFileBeside::Create(path, 0600);
  if (!out) return std::unexpected(base::Sprintf("create %s: %s", path, out.error()));
  if (auto st = out->Write(*zip); !st) return std::unexpected("write " + path + ": " + st.error());
  if (auto st = out->Finish(); !st) return std::unexpected("write " + path + ": " + st.error());
  if (auto st = out->Commit(); !st) return std::unexpected("write " + path + ": " + st.error());
  return BackupMade{path, static_cast<std::int64_t>(files.size())};
}

std::vector<std::string> listBackups(const std::string& desktop) {
  std::vector<std::string> names;
  if (desktop.empty()) return names;
  auto entries = sysutil::ListFolder(desktop);
  if (!entries) return names;
  for (const sysutil::FolderEntry& e : *entries) {
    if (e.kind == sysutil::FileKind::kRegular && e.name.starts_with(kBackupPrefix) &&
        e.name.ends_with(".zip")) {
      names.push_back(e.name);
    }
  }
  // Reverse name order. Every name shares the prefix, so they differ first in their stamp.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

std::expected<RestoreCounts, std::string> restoreBackup(const std::string& zip_path,
                                                        const BackupPlaces& places,
                                                        const RestoreOptions& options) {
  auto opened = sysutil::OpenRegular(zip_path, sysutil::kNoLimit, /*no_follow=*/true);
  if (!opened) {
    return std::unexpected(
        base::Sprintf("that is not a Quen Engine backup (%v)", opened.error().message));
  }
  // The reader takes over the descriptor, so Release keeps the local holder from closing it a
  // second time.
  auto reader = formats::ZipReader::FromDescriptor(opened->fd.Get());
  if (!reader) {
    return std::unexpected(base::Sprintf("that is not a Quen Engine backup (%v)", reader.error()));
  }
  (void)opened->fd.Release();  // the reader closes it now
  const std::int64_t count = reader->Count();
  // The entry count is checked before anything is written, so an over-long list restores nothing.
  if (count > kMaxRestoreEntries) {
    return std::unexpected(base::Sprintf(
        "that zip lists %d entries, more than a Quen Engine backup ever holds (%d); nothing was restored",
        count, kMaxRestoreEntries));
  }
  if (Status st = sysutil::MakeDirsWithMode(places.recipes, 0755); !st) {
    return std::unexpected(st.error());
  }
  // Resolved once, so every path below it is free of links when it is opened.
  const std::string root = resolved(places.recipes);
  RestoreCounts counts;
  bool ours = false;
  // A running total of bytes unpacked, which caps the whole restore at kMaxRestoreBytes across all
  // entries.
  std::int64_t unpacked = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const formats::ZipReader::EntryInfo info = reader->Info(i);
    // Folder entries are ignored; writeBelow creates the folders a file needs.
    if (info.folder) continue;
    auto parts = safeParts(info.name);
    if (!parts) {
      // An unsafe name under either of our folders is one of ours that is refused.
      if (info.name.starts_with("recipes") || info.name.starts_with("settings")) {
        ours = true;
        ++counts.skipped;
      }
      continue;
    }
    // A recipe needs at least "recipes/NAME"; a setting needs exactly "settings/NAME" with a known
    // name. Anything else, such as "READ ME.txt", is ignored without being counted.
    const bool recipe = parts->size() >= 2 && (*parts)[0] == "recipes";
    const bool setting = parts->size() == 2 && (*parts)[0] == "settings" &&
                         std::find(kSettingsFiles.begin(), kSettingsFiles.end(), (*parts)[1]) !=
                             kSettingsFiles.end();
    if (!recipe && !setting) continue;
    ours = true;
    // Links and entries whose declared size is over the per-file cap are skipped before any read.
    if (info.link || info.size > static_cast<std::uint64_t>(kMaxBackupFileBytes)) {
      ++counts.skipped;
      continue;
    }
    // With R bytes of the total left, the budget is min(file cap, R). A too-large failure while
    // the budget was R, below the cap, stops the whole restore and keeps what was already written.
    // Other failures skip only the entry.
    const std::int64_t budget = std::min(kMaxBackupFileBytes, kMaxRestoreBytes - unpacked);
    auto data = reader->Read(i, static_cast<std::size_t>(budget));
    if (!data) {
      if (data.error().kind == formats::UnpackError::Kind::kTooLarge &&
          budget < kMaxBackupFileBytes) {
        return std::unexpected(base::Sprintf(
            "that zip unpacks to more than %d MiB, far more than a Quen Engine backup; the restore stopped after %d recipes and %d settings files",
            kMaxRestoreBytes >> 20, counts.recipes, counts.settings));
      }
      ++counts.skipped;
      continue;
    }
    unpacked += static_cast<std::int64_t>(data->size());

    if (setting) {
      const std::string& name = (*parts)[1];
      // Allow lists are never written as files. Each entry goes through AllowProgram or
      // AllowFolder, and only when the request turned that list on.
      if (name == "allowed_programs.json" || name == "allowed_folders.json") {
        const bool programs = name == "allowed_programs.json";
        if (!(programs ? options.allow_programs : options.allow_folders)) {
          ++counts.skipped;
          continue;
        }
        const bool applied =
            programs
                ? applyAllowList(
                      *data,
                      [](const std::string& e) { return pathguard::AllowProgram(e).has_value(); },
                      counts)
                : applyAllowList(
                      *data,
                      [](const std::string& e) { return pathguard::AllowFolder(e).has_value(); },
                      counts);
        if (applied) {
          ++counts.settings;
        } else {
          ++counts.skipped;
        }
        continue;
      }
      if (places.settings.empty()) {
        ++counts.skipped;
        continue;
      }
      const std::string target = sysutil::JoinPath(places.settings, name);
      // An identical file counts as nothing, and a different one is kept and counted. Only a
      // missing file is written, in a folder of mode 0700 as a file of mode 0600.
      switch (compareWith(target, *data)) {
        case Existing::kSame:
          continue;
        case Existing::kDifferent:
          ++counts.kept;
          continue;
        case Existing::kMissing:
          break;
      }
      if (Status st = sysutil::MakeDirsWithMode(places.settings, 0700); !st) {
        return std::unexpected(st.error());
      }
      if (Status st = sysutil::ReplaceFileAtomic(target, *data, 0600); !st) {
        return std::unexpected(st.error());
      }
      ++counts.settings;
      continue;
    }

    // "recipes" is dropped and the rest is joined under the resolved root. A result that is not
    // strictly inside root, including root itself, is skipped.
    std::vector<std::string> rel(parts->begin() + 1, parts->end());
    const fs::path target_path =
        (sysutil::ToPath(root) / sysutil::ToPath(base::Join(rel, "/"))).lexically_normal();
    const std::string target = sysutil::FromPath(target_path);
    if (!target.starts_with(root + "/")) {
      ++counts.skipped;
      continue;
    }
    // Every folder below root is opened without following links from here on.
    sysutil::CheckedPathsScope scope;
    Existing at = compareWith(target, *data);
    if (at == Existing::kSame) continue;
    // A clash puts the copy at ROOT/kRestoredFolder/REL, e.g. "a/x.yaml" goes to
    // kRestoredFolder/a/x.yaml. Nothing is written when that copy already holds the same bytes.
    if (at == Existing::kDifferent) {
      // Never a second live recipe: the copy goes where nothing runs by itself.
      rel.insert(rel.begin(), kRestoredFolder);
      std::string copy = root;
      for (const std::string& p : rel) copy = sysutil::JoinPath(copy, p);
      if (compareWith(copy, *data) == Existing::kSame) continue;
    }
    // A failed write ends the restore; files written before it stay.
    if (Status st = writeBelow(root, rel, *data); !st) return std::unexpected(st.error());
    ++counts.recipes;
  }
  // Nothing from our folders at all is an error. Entries that were all identical still return
  // counts of zero.
  if (!ours) return std::unexpected("that zip has no recipes or settings from Quen Engine in it");
  return counts;
}

Response backupRoute(const Request& req) {
  const BackupPlaces places = DefaultBackupPlaces();
  // Every method other than POST only lists the backups. POST makes one and answers with its path,
  // its file count and the new list.
  if (req.method != "POST") {
    return JSONReply(200, {{"backups", listBackups(places.desktop)}});
  }
  auto made = writeBackup(places, std::chrono::system_clock::now());
  if (!made) return JSONReply(500, {{"error", "The backup could not be made: " + made.error()}});
  nlohmann::ordered_json out;
  // ordered_json keeps the keys in the order they are set.
  out["path"] = made->path;
  out["files"] = made->files;
  out["backups"] = listBackups(places.desktop);
  return JSONTextReply(200, base::WriteJSON(out));
}

Response restoreRoute(const Request& req) {
  if (req.method != "POST") return JSONReply(405, {{"error", "POST only"}});
  std::optional<nlohmann::json> body = ObjectBody(req, kRestoreBodyLimit);
  // A missing or unreadable body makes file null and answers 400. flag below dereferences body and
  // is only reached after that check.
  const nlohmann::json* file = body ? base::FindMember(*body, "file") : nullptr;
  if (file == nullptr || !file->is_string() || file->get<std::string>().empty()) {
    return JSONReply(400, {{"error", "which backup?"}});
  }
  auto flag = [&](std::string_view key) {
    const nlohmann::json* v = base::FindMember(*body, key);
    // Only a JSON true turns a flag on; a missing key or the string "true" leaves it off.
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  const std::string name = file->get<std::string>();
  const BackupPlaces places = DefaultBackupPlaces();
  const std::vector<std::string> known = listBackups(places.desktop);
  // The name must equal a listed backup exactly, so any other path or file name gets 404 before
  // anything is opened.
  if (std::find(known.begin(), known.end(), name) == known.end()) {
    return JSONReply(404, {{"error", "There is no backup called " + name + " on your Desktop."}});
  }
  auto restored = restoreBackup(
      sysutil::JoinPath(places.desktop, name), places,
      {.allow_programs = flag("allow_programs"), .allow_folders = flag("allow_folders")});
  if (!restored) return JSONReply(400, {{"error", restored.error()}});
  return JSONReply(200, {{"recipes", restored->recipes},
                         {"settings", restored->settings},
                         {"kept", restored->kept},
                         {"skipped", restored->skipped}});
}

}  // namespace korvo::dashboard
