// What the Windows files of this folder share: UTF-16 conversion, error text, command lines and
// process start. Included only by *_windows.cc.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10: known folders, handle lists for child processes
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <expected>
#include <string>
#include <string_view>
#include <windows.h>

#include "base/status.h"

namespace korvo::sysutil {

// Keeps any console program we start from flashing a console window.
inline constexpr DWORD kCreateNoWindow = 0x08000000;

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
std::string lastErrorText(DWORD err);
// The variable's trimmed value, "" when unset.
std::string envTrimmed(const char* name);
// The Windows folder ("C:\Windows"), or "".
std::string windowsDir();
bool isFile(const std::string& path);

// Quotes one argument so the usual command-line parser of Windows programs reads it back as it
// was: blanks and quotes inside quotes, backslashes doubled only before a quote.
std::wstring quoteArg(std::wstring_view arg);

// Starts the program with the command line; the caller closes the handles it gets back.
std::expected<PROCESS_INFORMATION, std::string> createProcess(const std::wstring& file,
                                                              std::wstring command_line,
                                                              STARTUPINFOW* startup, DWORD flags,
                                                              bool inherit);

// Starts the program without a window and without waiting.
[[nodiscard]] Status startWithCommandLine(const std::string& program, const std::string& file,
                                          const std::wstring& command_line);

}  // namespace korvo::sysutil
