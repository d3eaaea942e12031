// Showing things on Windows: Edge in application mode, rundll32 and Explorer.
#include "sysutil/win32_internal.h"
// windows.h first: these need its types.
#include <string>

#include "base/format.h"
#include "sysutil/browser.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/platform.h"
#include "sysutil/process.h"

namespace korvo::sysutil {

std::string findEdge() {
  std::string found = LookPath("msedge");
  if (!found.empty()) return found;
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    const std::string dir = envTrimmed(var);
    if (dir.empty()) continue;
    std::string candidate =
        FromPath(ToPath(dir) / "Microsoft" / "Edge" / "Application" / "msedge.exe");
    if (isFile(candidate)) return candidate;
  }
  return "";
}

std::string findBrowser() { return findEdge(); }

Status openCheckedAddress(const std::string& address) {
  // An application window without browser frame when Edge is there, else the default browser.
  const std::string edge = findEdge();
  if (!edge.empty()) return StartDetached(edge, {"--app=" + address});
  return StartDetached("rundll32", {"url.dll,FileProtocolHandler", address});
}

Status RevealFile(const std::string& path) {
  const std::string windows = windowsDir();
  const std::string explorer =
      windows.empty() ? LookPath("explorer.exe") : windows + "\\explorer.exe";
  if (explorer.empty()) {
    return Fail(base::Sprintf("sysutil: could not start %q: %v", "explorer.exe",
                              "executable file not found in %PATH%"));
  }
  // Explorer reads its own command line: the path goes in quotes after the comma, not the whole
  // "/select,..." argument, or Explorer opens the Documents folder instead.
  const std::wstring target = widen(CleanPath(path));
  const std::wstring command_line = quoteArg(widen(explorer)) + L" /select,\"" + target + L"\"";
  return startWithCommandLine("explorer.exe", explorer, command_line);
}

}  // namespace korvo::sysutil
