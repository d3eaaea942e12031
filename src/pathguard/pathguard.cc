// The path check: resolving a path as the system would, the protected places and the allowed roots.
#include "pathguard/pathguard.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "pathguard/allowed_folders.h"
#include "pathguard/allowed_programs.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "workspace/app_settings.h"
#include "workspace/workspace.h"

namespace korvo::pathguard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnSettings = "Quen Engine's own settings";
constexpr std::string_view kSavedRecipes = "saved recipes";

// A protected pattern. A substring pattern is found anywhere in the lower-cased path; a prefix
// pattern names a system folder and matches it and everything below it. in_home: the pattern
// also names one place in the home folder, whose link-resolved form is protected too, and whose
// parents may not be moved or deleted.
struct Pattern {
  std::string_view text;
  bool prefix;
  bool in_home;
};

constexpr char kSep = sysutil::kWindows ? '\\' : '/';

constexpr Pattern kWindowsPatterns[] = {
    {"\\start menu\\programs\\startup", false, false},
    {"\\appdata\\roaming\\microsoft\\windows\\start menu", false, true},
    {"\\windows\\system32", false, false},
    {"\\windows\\syswow64", false, false},
    {"\\program files", false, false},
    {"\\programdata\\microsoft\\windows\\start menu", false, false},
    {"\\.ssh", false, true},
    {"\\.aws", false, true},
    {"\\.gnupg", false, true},
    {"\\.azure", false, true},
    {"\\.kube", false, true},
    {"\\appdata\\local\\google\\chrome\\user data", false, true},
    {"\\appdata\\roaming\\mozilla\\firefox\\profiles", false, true},
    {"\\appdata\\local\\microsoft\\edge\\user data", false, true},
    {"\\korvo-tamsil\\secrets", false, false},
};
constexpr Pattern kWindowsOneDrivePatterns[] = {{"\\onedrive\\", false, false},
                                                {"/onedrive/", false, false}};

constexpr Pattern kLinuxPatterns[] = {
    // Credential stores.
    {"/.ssh", false, true},
    {"/.aws", false, true},
    {"/.gnupg", false, true},
    {"/.azure", false, true},
    {"/.kube", false, true},
    {"/.docker", false, true},
    {"/.netrc", false, true},
    {"/.git-credentials", false, true},
    {"/.config/gh", false, true},
    {"/.config/gcloud", false, true},
    {"/.local/share/keyrings", false, true},
    {"/.password-store", false, true},
    {"/.pki", false, true},
    {"/.pgpass", false, true},
    {"/.my.cnf", false, true},
    {"/.npmrc", false, true},
    {"/.pypirc", false, true},
    {"/.vault-token", false, true},
    {"/.cargo/credentials", false, true},
    {"/.config/rclone", false, true},
    {"/.thunderbird", false, true},
    // Browser profiles.
    {"/.config/google-chrome", false, true},
    {"/.config/chromium", false, true},
    {"/.config/microsoft-edge", false, true},
    {"/.mozilla", false, true},
    {"/.config/bravesoftware", false, true},
    // Start-up folders and shell start files.
    {"/.config/autostart", false, true},
    {"/.config/systemd", false, true},
    {"/.local/share/systemd", false, true},
    {"/.config/environment.d", false, true},
    {"/.local/share/applications", false, true},
    {"/.local/bin", false, true},
    {"/.bashrc", false, true},
    {"/.bash_profile", false, true},
    {"/.bash_login", false, true},
    {"/.profile", false, true},
    {"/.zshrc", false, true},
    {"/.zprofile", false, true},
    {"/.xprofile", false, true},
    {"/.xsessionrc", false, true},
    {"/.xinitrc", false, true},
    {"/.pam_environment", false, true},
    // System folders.
    {"/etc", true, false},
    {"/usr", true, false},
    {"/bin", true, false},
    {"/sbin", true, false},
    {"/lib", true, false},
    {"/lib64", true, false},
    {"/boot", true, false},
    {"/proc", true, false},
    {"/sys", true, false},
    {"/dev", true, false},
    {"/var/spool/cron", true, false},
};
constexpr Pattern kLinuxOneDrivePatterns[] = {{"/onedrive/", false, false}};

constexpr std::span<const Pattern> kPatterns =
    sysutil::kWindows ? std::span<const Pattern>(kWindowsPatterns) : kLinuxPatterns;
constexpr std::span<const Pattern> kOneDrivePatterns =
    sysutil::kWindows ? std::span<const Pattern>(kWindowsOneDrivePatterns) : kLinuxOneDrivePatterns;

// Browser and mail profiles that snap and flatpak keep under the home folder; places of the home
// folder only, as their names are common words elsewhere.
constexpr std::string_view kHomeProfiles[] = {
    "snap/chromium",
    "snap/firefox",
    "snap/brave",
    "snap/thunderbird",
    ".var/app/com.google.chrome",
    ".var/app/org.chromium.chromium",
    ".var/app/org.mozilla.firefox",
    ".var/app/com.brave.browser",
    ".var/app/com.microsoft.edge",
    ".var/app/org.mozilla.thunderbird",
};

constexpr std::string_view kHiddenHome =
    "file_op: %q is in %s of your home folder, where programs keep their start-up settings, extensions and keys, so a recipe may not change it. To let recipes change a folder there, add that folder under 🔧 Programs & folders, then run the recipe again";

// On Linux two names that differ in letter case are two files; on Windows they are one.
std::string fold(std::string_view path) {
  return sysutil::kWindows ? base::ToLower(path) : std::string(path);
}

std::string errnoText(int err) { return sysutil::ErrnoText(err); }

// path equals dir or lies below it. A dir that ends in a separator (the file system's root)
// holds everything that starts with it.
bool atOrBelow(std::string_view path, std::string_view dir) {
  if (dir.empty() || !path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir.back() == kSep || path[dir.size()] == kSep;
}

// The allowed-root test: the root itself, or the root followed by one separator. A root that
// already ends in a separator therefore admits only itself.
bool inRoot(std::string_view path, std::string_view root) {
  if (path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == kSep &&
         root.back() != kSep;
}

std::expected<std::string, std::string> absolute(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected("the path holds a NUL character");
  }
  // On Linux "~/" names the person's home folder, as in every shell; a folder named "~" under
  // the working folder is never what a recipe means.
  std::string expanded;
  if (!sysutil::kWindows && (path == "~" || path.starts_with("~/"))) {
    const std::string home = sysutil::HomeDir();
    if (!home.empty()) {
      expanded = home + std::string(path.substr(1));
      path = expanded;
    }
  }
  std::error_code ec;
  const fs::path abs = fs::absolute(sysutil::ToPath(path), ec);
  if (ec) return std::unexpected(ec.message());
  return sysutil::FromPath(abs);
}

// As many links as the system follows in one look-up before it reports a loop.
constexpr int kMaxLinks = 40;

// Follows the absolute path the way the system does when it opens it: part by part, each link
// replaced by its target (relative to the link's folder), ".." taken from the folder reached so
// far. Unlike the system it carries on past parts that do not exist, so a link whose target is
// missing is judged by that target, and a file about to be made by where it would be made.
std::expected<std::string, std::string> resolveLinks(const std::string& abs) {
  if constexpr (sysutil::kWindows) {
    // Drive letters, junctions and UNC names: the system's own resolution knows them all.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(sysutil::ToPath(abs), ec);
    if (ec) return sysutil::CleanPath(abs);
    return sysutil::CleanPath(sysutil::FromPath(resolved));
  }
  std::vector<std::string> pending;  // parts still to walk, the next one last
  const auto pushParts = [&pending](std::string_view text) {
    std::vector<std::string> parts = base::Split(text, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
  };
  pushParts(abs);
  std::string out;  // the folder reached so far; "" stands for "/"
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    std::string next = out;
    next += '/';
    next += part;
    auto kind = sysutil::LinkKind(next);
    if (!kind) {
      const int err = kind.error();
      // Missing, below a file, or in a folder we may not search: nothing there can redirect us,
      // and the use itself will fail or create exactly this path.
      if (err == ENOENT || err == ENOTDIR || err == EACCES) {
        out = std::move(next);
        continue;
      }
      return std::unexpected(errnoText(err));
    }
    if (*kind != sysutil::FileKind::kLink) {
      out = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::unexpected(errnoText(ELOOP));
    auto read = sysutil::ReadLink(next);
    if (!read) return std::unexpected(errnoText(read.error()));
    const std::string& target = *read;
    if (target.empty()) return std::unexpected(errnoText(ENOENT));
    if (target.front() == '/') out.clear();
    pushParts(target);
  }
  return out.empty() ? std::string("/") : out;
}

// A path in the two forms the checks look at.
struct Forms {
  std::string lexical;   // absolute and cleaned, links kept
  std::string resolved;  // every link followed
};

std::expected<Forms, std::string> formsOf(std::string_view path, LinkUse link = LinkUse::kFollow) {
  auto abs = absolute(path);
  if (!abs) return std::unexpected(abs.error());
  std::string clean = sysutil::CleanPath(*abs);
  std::error_code ec;
  const fs::path as_path = sysutil::ToPath(clean);
  if (link == LinkUse::kLinkItself && as_path.has_parent_path() &&
      as_path != as_path.parent_path() && fs::is_symlink(fs::symlink_status(as_path, ec))) {
    auto folder = resolveLinks(sysutil::FromPath(as_path.parent_path()));
    if (!folder) return std::unexpected(folder.error());
    return Forms{std::move(clean),
                 sysutil::JoinPath(*folder, sysutil::FromPath(as_path.filename()))};
  }
  auto resolved = resolveLinks(*abs);
  if (!resolved) return std::unexpected(resolved.error());
  return Forms{std::move(clean), std::move(*resolved)};
}

// Both forms of a folder or file; a form that cannot be computed is left out.
void addForms(std::vector<std::string>& out, std::string_view path) {
  if (base::TrimSpace(path).empty()) return;
  auto forms = formsOf(path);
  if (forms) {
    out.push_back(forms->lexical);
    if (forms->resolved != forms->lexical) out.push_back(forms->resolved);
    return;
  }
  if (auto abs = absolute(path)) out.push_back(sysutil::CleanPath(*abs));
}

// A protected place of this machine: a folder or file, in its forms, lower-cased.
struct Place {
  std::string path;  // as given, letter case kept
  std::vector<std::string> forms;
  std::string reason;
  // Folders below the place that stay usable (the recipes and results folders when the
  // workspace lies inside the settings folder), in their forms, letter case kept.
  std::vector<std::string> exempt;
  // Also every name in the same folder that begins with the place's name (FILE.lock, FILE.salt).
  bool name_prefix = false;
};

void addPlace(std::vector<Place>& places, std::string_view path, std::string_view reason) {
  std::vector<std::string> forms;
  addForms(forms, path);
  if (forms.empty()) return;
  for (std::string& f : forms) f = base::ToLower(f);
  places.push_back({std::string(path), std::move(forms), std::string(reason), {}});
}

std::string envTrimmed(const char* name) {
  return std::string(base::TrimSpace(sysutil::Getenv(name)));
}

// The settings folders with their exemptions: an exempt folder must lie strictly inside the
// place, or a results folder set to the home folder would open every settings file.
void addSettingsFolder(std::vector<Place>& places, const std::string& dir,
                       const std::vector<std::string>& exempt_dirs) {
  const std::size_t before = places.size();
  addPlace(places, dir, kOwnSettings);
  if (places.size() == before) return;
  Place& place = places.back();
  for (const std::string& exempt : exempt_dirs) {
    std::vector<std::string> forms;
    addForms(forms, exempt);
    for (std::string& f : forms) {
      const std::string lower = base::ToLower(f);
      for (const std::string& p : place.forms) {
        if (lower != p && atOrBelow(lower, p)) {
          place.exempt.push_back(fold(f));
          break;
        }
      }
    }
  }
}

// Every place that no setting opens, besides the patterns: the credential and start-up places
// of the home folder as links resolve them, the settings folders, the .env files read at
// start-up, the program file itself, the secrets file and its salt, every program run_script may
// start, and the file that names the Desktop (an allowed root) on Linux.
std::vector<Place> protectedPlaces() {
  std::vector<Place> places;
  const std::string home = sysutil::HomeDir();
  if (!home.empty()) {
    for (const Pattern& p : kPatterns) {
      if (p.in_home) addPlace(places, home + std::string(p.text), p.text.substr(1));
    }
  }
  if (!home.empty() && !sysutil::kWindows) {
    for (std::string_view profile : kHomeProfiles)
      addPlace(places, sysutil::JoinPath(home, profile), profile);
  }
  // Programs keep these places wherever XDG_CONFIG_HOME and XDG_DATA_HOME put their folders, so
  // the table's places under ~/.config and ~/.local/share are protected there as well.
  const std::pair<std::string_view, std::string> xdg[] = {
      {"/.config/", sysutil::ConfigDir()}, {"/.local/share/", sysutil::LocalAppDataDir()}};
  for (const Pattern& p : kPatterns) {
    for (const auto& [prefix, dir] : xdg) {
      if (!sysutil::kWindows && p.in_home && !dir.empty() && p.text.starts_with(prefix)) {
        addPlace(places, sysutil::JoinPath(dir, p.text.substr(prefix.size())), p.text.substr(1));
      }
    }
  }

  const std::vector<std::string> exempt = {workspace::RecipesDir(), workspace::ProofDir()};
  if (const std::string settings = workspace::AppSettingsDir(); !settings.empty()) {
    addSettingsFolder(places, settings, exempt);
  }
  if (const std::string local = sysutil::LocalAppDataDir(); !local.empty()) {
    addSettingsFolder(
        places, sysutil::JoinPath(sysutil::JoinPath(local, "Korvo-Tamsil"), "browser_profiles"),
        exempt);
  }

  addPlace(places, sysutil::JoinPath(workspace::Root(), ".env"), kOwnSettings);
  if (const std::string exe = sysutil::ProgramPath(); !exe.empty()) {
    addPlace(places, sysutil::FromPath(sysutil::ToPath(exe).parent_path() / ".env"), kOwnSettings);
    addPlace(places, exe, kOwnSettings);
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) addPlace(places, sysutil::FromPath(cwd / ".env"), kOwnSettings);

  if (const std::string config = sysutil::ConfigDir(); !config.empty() && !sysutil::kWindows) {
    addPlace(places, sysutil::JoinPath(config, "user-dirs.dirs"), kOwnSettings);
  }
  if (const std::string secrets = envTrimmed("KORVO_SECRETS_PATH"); !secrets.empty()) {
    // The store's salt, lock and temporary files are named after it: a recipe that deleted the
    // lock file and put a folder there would stop every later `secrets set`.
    const std::size_t before = places.size();
    addPlace(places, secrets, kOwnSettings);
    if (places.size() > before) places.back().name_prefix = true;
  }

  std::vector<std::string> programs = ScriptWhitelistSetting();
  for (std::string& entry : LoadAllowedPrograms()) programs.push_back(std::move(entry));
  for (const std::string& program : programs) {
    for (const std::string& place : ProgramPlaces(program)) addPlace(places, place, kOwnSettings);
  }
  return places;
}

// How many entries of the protected places are looked at, at most, for another name of a file.
constexpr std::size_t kMaxLinkSearch = 100000;

bool sameFile(const sysutil::FileInfo& a, const sysutil::FileInfo& b) {
  return a.kind == sysutil::FileKind::kRegular && b.kind == sysutil::FileKind::kRegular &&
         a.device == b.device && a.inode == b.inode;
}

// Another name of the file (one with several hard links) inside a protected place: that name and
// the place's reason. A search that meets more entries than it may look at answers with an empty
// name and the reason, so the caller refuses rather than guesses. Nothing found: two empty texts.
std::pair<std::string, std::string> linkedPlace(const sysutil::FileInfo& file,
                                                const std::vector<Place>& places) {
  std::size_t seen = 0;
  for (const Place& place : places) {
    auto top = sysutil::Stat(place.path);
    if (!top) continue;
    if (sameFile(*top, file)) return {place.path, place.reason};
    if (top->kind != sysutil::FileKind::kFolder) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(sysutil::ToPath(place.path),
                                        fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++seen > kMaxLinkSearch) return {"", place.reason};
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      const std::string name = sysutil::FromPath(it->path());
      if (auto info = sysutil::Stat(name, /*follow_links=*/false); info && sameFile(*info, file)) {
        return {name, place.reason};
      }
    }
  }
  return {"", ""};
}

// A file with more than one name: changing it through one name changes it under all of them, and
// one of them may be a start-up file; reading it may read a key under another name.
std::optional<std::string> hardLinkRefusal(const std::string& resolved, PathUse use, LinkUse link,
                                           const std::vector<Place>& places) {
  auto info = sysutil::Stat(resolved);
  if (!info || info->kind != sysutil::FileKind::kRegular || info->links < 2) return std::nullopt;
  if (use == PathUse::kChange) {
    // Deleting or moving takes one name away and leaves the file alone.
    if (link == LinkUse::kLinkItself) return std::nullopt;
    return base::Sprintf(
        "file_op: %q has %d names on this disk (hard links), so a recipe may not change it: changing it would change the file under its other names too, and one of them may be a start-up or settings file. Let the recipe write a copy instead",
        resolved, info->links);
  }
  auto [other, reason] = linkedPlace(*info, places);
  if (reason.empty()) return std::nullopt;
  if (other.empty()) {
    return base::Sprintf(
        "file_op: %q has %d names on this disk (hard links), and Quen Engine could not make sure that none of them is in a protected location (%s), so a recipe may not read it",
        resolved, info->links, reason);
  }
  return base::Sprintf(
      "file_op: %q is another name (a hard link) of %s, which is in a protected location (%s). Quen Engine blocks system directories, credential stores, startup folders and its own settings so a bad recipe cannot install persistence, read keys or change what it is allowed to do",
      resolved, other, reason);
}

std::string patternReason(const std::string& lower) {
  const auto match = [&lower](const Pattern& p) {
    return p.prefix ? atOrBelow(lower, p.text) : lower.find(p.text) != std::string::npos;
  };
  for (const Pattern& p : kPatterns) {
    if (match(p)) return std::string(p.text.substr(1));
  }
  if (workspace::NoOneDrive()) {
    for (const Pattern& p : kOneDrivePatterns) {
      if (match(p)) {
        const bool leading = p.text.front() == kSep;
        return std::string(leading ? p.text.substr(1) : p.text);
      }
    }
  }
  return "";
}

std::string placeReason(const std::vector<Place>& places, const std::string& path) {
  const std::string lower = base::ToLower(path);
  const std::string folded = fold(path);
  for (const Place& place : places) {
    for (const std::string& form : place.forms) {
      if (!atOrBelow(lower, form) && !(place.name_prefix && lower.starts_with(form))) continue;
      bool exempt = false;
      for (const std::string& e : place.exempt) exempt = exempt || atOrBelow(folded, e);
      if (!exempt) return place.reason;
    }
  }
  return "";
}

std::string reasonFor(const Forms& forms, const std::vector<Place>& places) {
  for (const std::string* path : {&forms.resolved, &forms.lexical}) {
    if (std::string reason = patternReason(base::ToLower(*path)); !reason.empty()) return reason;
  }
  for (const std::string* path : {&forms.resolved, &forms.lexical}) {
    if (std::string reason = placeReason(places, *path); !reason.empty()) return reason;
  }
  return "";
}

// The reason of the first protected place that lies strictly below the path. Changing such a
// folder (moving it away, deleting it, moving another folder into its place) would replace
// what the place holds.
std::string heldReason(const Forms& forms, const std::vector<Place>& places,
                       const std::vector<std::string>& recipe_dirs) {
  for (const std::string* path : {&forms.resolved, &forms.lexical}) {
    const std::string lower = base::ToLower(*path);
    const auto holds = [&lower](std::string_view inner) {
      return inner != lower && atOrBelow(inner, lower);
    };
    for (const Pattern& p : kPatterns) {
      if (p.prefix && holds(p.text)) return std::string(p.text.substr(1));
    }
    for (const Place& place : places) {
      for (const std::string& form : place.forms) {
        if (holds(form)) return place.reason;
      }
    }
    for (const std::string& dir : recipe_dirs) {
      if (holds(dir)) return std::string(kSavedRecipes);
    }
  }
  return "";
}

// The saved-recipe folders and their resolved forms, lower-cased.
std::vector<std::string> recipeDirs() {
  std::vector<std::string> dirs;
  for (const std::string& dir : workspace::RecipeSearchDirs()) addForms(dirs, dir);
  for (std::string& d : dirs) d = base::ToLower(d);
  return dirs;
}

bool inRecipeDir(const Forms& forms, const std::vector<std::string>& dirs) {
  for (const std::string* path : {&forms.resolved, &forms.lexical}) {
    const std::string lower = base::ToLower(*path);
    for (const std::string& dir : dirs) {
      if (atOrBelow(lower, dir)) return true;
    }
  }
  return false;
}

// The entries of KORVO_ALLOWED_PATHS: split like PATH, a stretch in double quotes kept whole
// without its quotes, each entry trimmed.
std::vector<std::string> allowedPathsSetting() {
  constexpr char kListSep = sysutil::kPathListSeparator;
  const std::string value = sysutil::Getenv("KORVO_ALLOWED_PATHS");
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == kListSep && !quoted) {
      out.emplace_back(base::TrimSpace(current));
      current.clear();
    } else {
      current += c;
    }
  }
  out.emplace_back(base::TrimSpace(current));
  return out;
}

// The hidden entry of the home folder (".bash_aliases", ".local") or "bin" that the path is or lies
// in, as "~/NAME"; "" when it is in none, or when it lies in a folder at or below that entry which
// is the workspace, the results folder or a folder the person allowed. A list of start-up and
// credential files can never be complete, so every such entry is kept from changes.
std::string hiddenHomeEntry(const Forms& forms) {
  const std::string home = sysutil::CleanPath(sysutil::HomeDir());
  if (home.empty() || home == "/") return "";
  std::vector<std::string> open;
  addForms(open, workspace::Root());
  addForms(open, workspace::ProofDir());
  for (const std::string& entry : allowedPathsSetting()) addForms(open, entry);
  for (const std::string& entry : LoadAllowedFolders()) addForms(open, entry);
  std::vector<std::string> homes;
  addForms(homes, home);
  for (const std::string* path : {&forms.resolved, &forms.lexical}) {
    for (const std::string& h : homes) {
      if (path->size() <= h.size() + 1 || !path->starts_with(h) || (*path)[h.size()] != '/') {
        continue;
      }
      const std::string_view rest = std::string_view(*path).substr(h.size() + 1);
      const std::string name(rest.substr(0, rest.find('/')));
      if (!name.starts_with('.') && name != "bin") continue;
      std::string entry = h;
      entry += '/';
      entry += name;
      bool allowed = false;
      for (const std::string& dir : open) {
        // An allowed folder opens what lies in it, not the hidden entries of a folder above it.
        allowed = allowed || (atOrBelow(*path, dir) && atOrBelow(dir, entry));
      }
      if (!allowed) return "~/" + name;
    }
  }
  return "";
}

// Rebuilt on every check, so a folder allowed a moment ago counts at once.
std::vector<std::string> allowedRoots() {
  std::vector<std::string> candidates;
  candidates.push_back(sysutil::HomeDir());
  candidates.push_back(sysutil::DesktopDir());
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) candidates.push_back(sysutil::FromPath(temp));
  const fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(sysutil::FromPath(cwd));
  candidates.push_back(workspace::Root());
  candidates.push_back(workspace::ProofDir());
  candidates.push_back(workspace::RecipesDir());
  for (std::string& entry : allowedPathsSetting()) candidates.push_back(std::move(entry));
  for (std::string& entry : LoadAllowedFolders()) candidates.push_back(std::move(entry));

  std::vector<std::string> roots;
  for (const std::string& candidate : candidates) addForms(roots, candidate);
  for (std::string& r : roots) r = fold(r);
  return roots;
}

// The folder to offer in "Allow this folder": the path itself when it is a folder.
std::string folderOf(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(sysutil::ToPath(path), ec)) return path;
  return sysutil::FromPath(sysutil::ToPath(path).parent_path());
}

PathError failure(std::string message) { return PathError{std::move(message), std::nullopt}; }

}  // namespace

std::string OutsideAreaError::Message() const {
  return base::Sprintf(
      "file_op: %q is in a folder recipes may not use yet. To allow it, click \"Allow this folder\" on this step in Quen Engine (or add %s under 🔧 Programs & folders), then run the recipe again",
      Path, Folder);
}

std::expected<std::string, PathError> CheckPath(std::string_view path, PathUse use, LinkUse link) {
  // Resolving links is this function's job, and its settings files may lie behind links.
  const sysutil::FollowLinksScope resolving;
  if (base::TrimSpace(path).empty()) return std::unexpected(failure("file_op: empty path"));
  auto forms = formsOf(path, link);
  if (!forms) {
    return std::unexpected(
        failure(base::Sprintf("file_op: cannot resolve %q: %v", path, forms.error())));
  }
  const std::string& resolved = forms->resolved;

  const std::vector<Place> places = protectedPlaces();
  if (std::string reason = reasonFor(*forms, places); !reason.empty()) {
    return std::unexpected(failure(base::Sprintf(
        "file_op: %q is in a protected location (%s). Quen Engine blocks system directories, credential stores, startup folders and its own settings so a bad recipe cannot install persistence, read keys or change what it is allowed to do",
        resolved, reason)));
  }

  if (use == PathUse::kChange) {
    const std::vector<std::string> recipes = recipeDirs();
    if (inRecipeDir(*forms, recipes)) {
      return std::unexpected(failure(base::Sprintf(
          "file_op: %q is in the folder of saved recipes. Saved recipes can start by themselves, so a recipe may read them but not change them. To change a saved recipe, open it in Quen Engine and save it yourself; to keep this step's result, write it to another folder, such as the results folder",
          resolved)));
    }
    if (std::string reason = heldReason(*forms, places, recipes); !reason.empty()) {
      return std::unexpected(failure(base::Sprintf(
          "file_op: %q holds a protected location (%s), so a recipe may not change, move or delete it. Quen Engine blocks system directories, credential stores, startup folders and its own settings so a bad recipe cannot install persistence, read keys or change what it is allowed to do",
          resolved, reason)));
    }
    // Windows keeps start-up settings in AppData, which the table covers.
    if (std::string entry = sysutil::kWindows ? "" : hiddenHomeEntry(*forms); !entry.empty()) {
      return std::unexpected(failure(base::Sprintf(kHiddenHome, resolved, entry)));
    }
  }

  const std::string folded = fold(resolved);
  for (const std::string& root : allowedRoots()) {
    if (!inRoot(folded, root)) continue;
    if (auto refusal = hardLinkRefusal(resolved, use, link, places)) {
      return std::unexpected(failure(std::move(*refusal)));
    }
    return resolved;
  }
  OutsideAreaError outside{.Path = resolved, .Folder = folderOf(resolved)};
  std::string message = outside.Message();
  return std::unexpected(PathError{std::move(message), std::move(outside)});
}

std::string ProtectedReason(std::string_view path) {
  auto forms = formsOf(path);
  if (!forms) {
    auto abs = absolute(path);
    if (!abs) return "";
    forms = Forms{sysutil::CleanPath(*abs), sysutil::CleanPath(*abs)};
  }
  return reasonFor(*forms, protectedPlaces());
}

bool samePath(std::string_view a, std::string_view b) {
  return fold(sysutil::CleanPath(a)) == fold(sysutil::CleanPath(b));
}

}  // namespace korvo::pathguard
