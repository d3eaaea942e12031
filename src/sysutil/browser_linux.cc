// Showing things on Linux: a Chromium-family application window or xdg-open.
#include "sysutil/browser.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/platform.h"
#include "sysutil/process.h"

namespace korvo::sysutil {

// Returns LookPath's result for the first name found, trying microsoft-edge first.
std::string findEdge() {
  for (std::string_view name : {"microsoft-edge", "microsoft-edge-stable"}) {
    std::string found = LookPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

// The first match wins, so Chromium is preferred and Edge is tried last.
std::string findBrowser() {
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome",
                                "google-chrome-stable", "microsoft-edge"}) {
    std::string found = LookPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

// Each path starts the program detached without waiting. "--app=" and the address go as one
// argument, so the address is never split into more arguments.
Status openCheckedAddress(const std::string& address) {
  // An application window without browser frame when a Chromium-family browser is there.
  const std::string browser = findBrowser();
  if (!browser.empty()) return StartDetached(browser, {"--app=" + address});
  return StartDetached("xdg-open", {address});
}

// xdg-open cannot select a file, so the file's folder is opened instead.
Status RevealFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(ToPath(CleanPath(path)), ec);
  // If the absolute path cannot be formed, the cleaned path is used as given.
  if (ec) absolute = ToPath(CleanPath(path));
  std::string folder = FromPath(absolute.parent_path());
  // A bare name such as "notes.txt" on that fallback has an empty parent, so the current folder is
  // opened.
  if (folder.empty()) folder = ".";
  return StartDetached("xdg-open", {folder});
}

}  // namespace korvo::sysutil
