// Showing things to the person: a web address in a browser, a file in the file manager.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace korvo::sysutil {

// The Edge browser program: "msedge" on PATH, else msedge.exe under Microsoft\Edge\Application in
// %ProgramFiles(x86)%, %ProgramFiles% or %LOCALAPPDATA%; on Linux microsoft-edge or
// microsoft-edge-stable on PATH. "" when there is none.
std::string findEdge();

// The browser that can show a page as an application window (--app=): Edge on Windows; on Linux
// the first of chromium, chromium-browser, google-chrome, google-chrome-stable, microsoft-edge on
// PATH. "" when there is none.
std::string findBrowser();

// Opens an http or https address without waiting for the browser. Errors:
// "sysutil: invalid URL %q", "sysutil: refusing to open scheme %q — only http and https", or
// the browser could not be started. KORVO_NO_OPEN_BROWSER exactly "true" prints the address to
// standard error instead and succeeds.
[[nodiscard]] Status OpenBrowser(std::string_view address);

// Shows the file in the file manager (Explorer with the file selected; on Linux its folder),
// without waiting. Fails only when the file manager cannot be started.
[[nodiscard]] Status RevealFile(const std::string& path);

}  // namespace korvo::sysutil
