// The user-folder rewrite that every filled text goes through, and the active desktop folder.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <re2/re2.h>
#include <string>
#include <system_error>

#include "base/text.h"
#include "runtime/resolver.h"
#include "sysutil/paths.h"
#include "workspace/workspace.h"

namespace korvo::runtime {
namespace {

// sysutil::Getenv gives the value of the named environment variable.
std::string envValue(const char* name) { return sysutil::Getenv(name); }

// The error_code forms make permission or I/O errors read as false instead of throwing.
bool isDir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool pathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Only text is lowercased, and only ASCII letters, so lower_word must already be lowercase:
// "OneDrive" matches "onedrive". An empty word always matches.
bool containsFold(std::string_view text, std::string_view lower_word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                     [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// An RE2 rewrite string that stands for `text` itself: backslashes would start group references.
std::string literalRewrite(std::string_view text) {
  // Doubles each backslash: C:\Dev becomes C:\\Dev, so RE2 does not read "\D" as a rewrite escape.
  std::string out;
  for (char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool linuxBoundary(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' ||
         c == '\'' || c == '=' || c == '(' || c == ',';
}

// Characters that end a user name or a folder name in free text.
bool nameEnd(char c) {
  return c == '/' || c == '\\' || linuxBoundary(c) || c == ')' || c == ';' || c == '`' ||
         c == '<' || c == '>' || c == '|';
}

// /home/NAME/Desktop and /home/NAME where they begin a path in the text (never inside a URL).
std::string rewriteLinuxHome(std::string_view text, const std::string& home,
                             const std::function<const std::string&()>& desktop) {
  constexpr std::string_view kHome = "/home/";
  constexpr std::string_view kDesktop = "/Desktop";
  std::string out;
  std::size_t done = 0;
  std::size_t pos = 0;
  while ((pos = text.find(kHome, pos)) != std::string_view::npos) {
    if (pos > 0 && !linuxBoundary(text[pos - 1])) {
      pos += kHome.size();
      continue;
    }
    std::size_t end = pos + kHome.size();
    while (end < text.size() && !nameEnd(text[end])) ++end;
    // "/home/" followed directly by a name end has no user name and stays as it is.
    if (end == pos + kHome.size()) {
      pos = end;
      continue;
    }
    const std::size_t after = end + kDesktop.size();
    out.append(text.substr(done, pos - done));
    // The Desktop suffix must end at a name end: with home /home/bob, "/home/alice/Desktop/x"
    // becomes the desktop folder plus "/x", but "/home/alice/Desktops" becomes
    // "/home/bob/Desktops".
    if (text.substr(end, kDesktop.size()) == kDesktop &&
        (after == text.size() || nameEnd(text[after]))) {
      out.append(desktop());
      end = after;
    } else {
      out.append(home);
    }
    done = pos = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

std::string userHomeDir() {
  if (std::string home = sysutil::HomeDir(); !home.empty()) return home;
  return envValue("USERPROFILE");
}

bool workspacePinned() {
  for (const char* name : {"KORVO_PROJECT_DIR", "KORVO_PROOF_DIR", "KORVO_DESKTOP_DIR"}) {
    if (!base::TrimSpace(envValue(name)).empty()) return true;
  }
  return false;
}

std::string getActiveDesktopDir() {
  if (workspacePinned()) return workspace::ProofDir();
  const std::string home = userHomeDir();
  if (!home.empty()) {
    // When OneDrive is disallowed, a home inside OneDrive is not used and ProofDir is the answer.
    const bool no_onedrive = workspace::NoOneDrive();
    if (!(no_onedrive && containsFold(home, "onedrive"))) {
      const std::filesystem::path desktop = std::filesystem::path(home) / "Desktop";
      const std::filesystem::path onedrive = std::filesystem::path(home) / "OneDrive" / "Desktop";
      // The OneDrive Desktop is chosen only when the plain Desktop does not exist at all.
      if (!no_onedrive && isDir(onedrive) && !pathExists(desktop)) return onedrive.string();
      if (isDir(desktop) && !(no_onedrive && containsFold(desktop.string(), "onedrive"))) {
        return desktop.string();
      }
    }
  }
  return workspace::ProofDir();
}

std::string sanitizeUserPath(std::string_view text) {
  const std::string home = userHomeDir();
  if (home.empty()) return std::string(text);
  // The desktop costs file-system checks, so it is found only once a rule needs it.
  std::optional<std::string> desktop_dir;
  const std::function<const std::string&()> desktop = [&]() -> const std::string& {
    if (!desktop_dir) desktop_dir = getActiveDesktopDir();
    return *desktop_dir;
  };
  std::string out(text);
  // Runs before the Users rules, which would otherwise turn C:\Users\X\OneDrive into the real home
  // plus "\OneDrive".
  if (containsFold(out, "onedrive") && workspace::NoOneDrive()) {
    out = rewriteOneDrive(out, desktop());
  }
  static const RE2 kWindowsDesktop(R"re((?i)[a-zA-Z]:[/\\]Users[/\\][^/\\]+[/\\]Desktop)re");
  static const RE2 kWindowsHome(R"re((?i)[a-zA-Z]:[/\\]Users[/\\][^/\\]+)re");
  // Every filled text passes here, and nearly none holds a Windows user folder: look for the
  // fixed part of the patterns before running them.
  if (containsFold(out, ":\\users") || containsFold(out, ":/users")) {
    // The Desktop rule must run before the home rule; the other order would leave a "\Desktop"
    // tail after the rewritten home.
    if (RE2::PartialMatch(out, kWindowsDesktop)) {
      RE2::GlobalReplace(&out, kWindowsDesktop, literalRewrite(desktop()));
    }
    if (RE2::PartialMatch(out, kWindowsHome)) {
      RE2::GlobalReplace(&out, kWindowsHome, literalRewrite(home));
    }
  }
  // Linux forms are rewritten only when the real home is itself under /home/.
  if (home.starts_with("/home/") && out.find("/home/") != std::string::npos) {
    out = rewriteLinuxHome(out, home, desktop);
  }
  return out;
}

std::string rewriteOneDrive(std::string_view text, std::string_view desktop_dir) {
  static const RE2 kWorkspace(
      R"re((?i)[a-zA-Z]:[/\\]Users[/\\][^/\\]+[/\\]OneDrive[/\\]Documents[/\\]AI[/\\]Workspace)re");
  static const RE2 kAI(
      R"re((?i)[a-zA-Z]:[/\\]Users[/\\][^/\\]+[/\\]OneDrive[/\\]Documents[/\\]AI)re");
  static const RE2 kDocuments(
      R"re((?i)[a-zA-Z]:[/\\]Users[/\\][^/\\]+[/\\]OneDrive[/\\]Documents)re");
  static const RE2 kDesktop(R"re((?i)[a-zA-Z]:[/\\]Users[/\\][^/\\]+[/\\]OneDrive[/\\]Desktop)re");
  static const RE2 kOneDrive(
      R"re((?i)[a-zA-Z]:[/\\]Users[/\\][^/\\]+[/\\]OneDrive(?:-[^/\\]*)?)re");
  std::string out(text);
  const std::string dev = literalRewrite(R"(C:\Dev)");
  const std::string desktop = literalRewrite(desktop_dir);
  // The longest patterns go first: with kDocuments first, Documents\AI\Workspace would become
  // C:\Dev\AI\Workspace instead of C:\Dev. kOneDrive runs last, so it catches only OneDrive roots,
  // including forms such as "OneDrive-Work", left after the others.
  RE2::GlobalReplace(&out, kWorkspace, dev);
  RE2::GlobalReplace(&out, kAI, dev);
  RE2::GlobalReplace(&out, kDocuments, dev);
  RE2::GlobalReplace(&out, kDesktop, desktop);
  RE2::GlobalReplace(&out, kOneDrive, desktop);
  return out;
}

}  // namespace korvo::runtime
