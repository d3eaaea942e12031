// The operating-system layer on Windows: known folders, PATH and PATHEXT look-up, CreateProcessW
// launches, Edge, rundll32, Explorer and the PowerShell file dialog.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10: known folders, handle lists for child processes
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: these need its types.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <knownfolders.h>
#include <shlobj.h>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "sysutil/browser.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/picker.h"
#include "sysutil/platform.h"
#include "sysutil/process.h"

namespace korvo::sysutil {
namespace {

using namespace std::chrono_literals;

// Keeps any console program we start from flashing a console window.
constexpr DWORD kCreateNoWindow = 0x08000000;

// pickerScript puts this inside a single-quoted PowerShell string, so it must not contain a single
// quote. Labels and patterns alternate, separated by "|".
constexpr std::string_view kPickerFilter =
    "All files (*.*)|*.*|Documents (*.pdf;*.docx;*.txt;*.csv;*.md)|*.pdf;*.docx;*.txt;*.csv;*.md";

// The first call asks for the length in UTF-16 units and the second converts; a failed length
// query yields "".
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return L"";
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return L"";
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The same two passes in the other direction; here the length is counted in UTF-8 bytes.
std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string lastErrorText(DWORD err) {
  return std::system_category().message(static_cast<int>(err));
}

std::string envTrimmed(const char* name) { return std::string(base::TrimSpace(Getenv(name))); }

// The buffer is freed whether or not the call succeeded, as SHGetKnownFolderPath requires, and
// CoTaskMemFree ignores nullptr.
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw != nullptr) {
    out = narrow(raw);
  }
  CoTaskMemFree(raw);
  return out;
}

std::string windowsDir() {
  wchar_t buf[MAX_PATH + 1];
  // A return above MAX_PATH is the size the call would need, so the buffer was too small; that
  // case and 0 both give "".
  const UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "";
  return narrow(std::wstring_view(buf, n));
}

bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(ToPath(path), ec);
}

// Quotes one argument so the usual command-line parser of Windows programs reads it back as it
// was: blanks and quotes inside quotes, backslashes doubled only before a quote.
std::wstring quoteArg(std::wstring_view arg) {
  // An argument without blanks or quotes passes unchanged. An empty one still goes through the
  // quoting below and becomes "", so it is not lost.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  // Backslashes are counted rather than copied, because their meaning depends on what follows.
  // Before a quote each one is doubled and one more escapes the quote, so x\" becomes "x\\\"".
  // Before any other character they stay single.
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The system's folders, lower-cased, without a trailing separator.
std::vector<std::string> systemDirs() {
  std::vector<std::string> dirs;
  const auto add = [&](const std::string& dir) {
    // Each folder is cleaned and lower-cased so that underSystemDir can compare without regard to
    // case; unset variables are skipped.
    if (!dir.empty()) dirs.push_back(base::ToLower(CleanPath(dir)));
  };
  add(windowsDir());
  add(envTrimmed("ProgramFiles"));
  add(envTrimmed("ProgramFiles(x86)"));
  add(envTrimmed("ProgramW6432"));
  return dirs;
}

bool underSystemDir(const std::string& absolute, const std::vector<std::string>& dirs) {
  const std::string lower = base::ToLower(CleanPath(absolute));
  // The root of the Windows drive itself ("c:\"), never what lies under it.
  const std::string windows = base::ToLower(windowsDir());
  // With the Windows folder at c:\windows, the first three characters give "c:\", and the drive
  // root itself counts.
  if (windows.size() >= 3 && lower == windows.substr(0, 3)) return true;
  for (const std::string& dir : dirs) {
    if (lower == dir) return true;
    // The backslash check lets "c:\program files\x" match "c:\program files" while "c:\program
    // filesx" does not.
    if (lower.size() > dir.size() && lower.starts_with(dir) && lower[dir.size()] == '\\') {
      return true;
    }
  }
  return false;
}

// Starts the program with the command line; the caller closes the handles it gets back.
std::expected<PROCESS_INFORMATION, std::string> createProcess(const std::wstring& file,
                                                              std::wstring command_line,
                                                              STARTUPINFOW* startup, DWORD flags,
                                                              bool inherit) {
  PROCESS_INFORMATION pi{};
  // command_line is taken by value because CreateProcessW may write into the buffer it gets. file
  // is passed as the application name, so Windows does not search for it. A null environment with
  // CREATE_UNICODE_ENVIRONMENT gives the child this process's environment.
  if (!CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                      flags | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, startup, &pi)) {
    return std::unexpected(lastErrorText(GetLastError()));
  }
  return pi;
}

Status startWithCommandLine(const std::string& program, const std::string& file,
                            const std::wstring& command_line) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // No handles are inherited and no console window is made.
  auto pi = createProcess(widen(file), command_line, &si, kCreateNoWindow, false);
  if (!pi) return Fail(base::Sprintf("sysutil: could not start %q: %v", program, pi.error()));
  // Both handles are closed at once, so nothing waits for the child.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

// Reads what the pipe holds now without blocking.
void drainPipe(HANDLE pipe, std::string* out) {
  DWORD available = 0;
  // PeekNamedPipe reports how many bytes are waiting, so the ReadFile below never blocks. A failed
  // peek, as on a broken pipe, or an empty pipe ends the loop.
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char buf[4096];
    DWORD got = 0;
    // At most 4096 bytes are read per round.
    const DWORD want = std::min<DWORD>(available, sizeof(buf));
    if (!ReadFile(pipe, buf, want, &got, nullptr) || got == 0) return;
    out->append(buf, got);
  }
}

// The dialog script. It uses single quotes only, so the one command-line argument that carries
// it needs no inner escaping; [char]34 supplies the double quotes C# wants.
std::string pickerScript() {
  // The dialog opens on an invisible topmost owner form, so it appears above other windows. With
  // CheckFileExists off, the placeholder name can be accepted inside a folder, and the loop prints
  // that folder in its place, since the placeholder does not exist.
  const std::vector<std::string> lines = {
      "Add-Type -AssemblyName System.Windows.Forms",
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8",
      "$q = [char]34",
      "try { Add-Type -Namespace KorvoPicker -Name Dpi -MemberDefinition "
      "('[System.Runtime.InteropServices.DllImport(' + $q + 'user32.dll' + $q + ')] "
      "public static extern bool SetProcessDPIAware();'); "
      "[void][KorvoPicker.Dpi]::SetProcessDPIAware() } catch {}",
      "[System.Windows.Forms.Application]::EnableVisualStyles()",
      "$owner = New-Object System.Windows.Forms.Form",
      "$owner.TopMost = $true",
      "$owner.ShowInTaskbar = $false",
      "$owner.WindowState = [System.Windows.Forms.FormWindowState]::Minimized",
      "$owner.Visible = $false",
      "$d = New-Object System.Windows.Forms.OpenFileDialog",
      "$d.Multiselect = $true",
      "$d.Title = '" + std::string(kPickerTitle) + "'",
      "$d.Filter = '" + std::string(kPickerFilter) + "'",
      "$d.FileName = 'Choose this folder'",
      "$d.CheckFileExists = $false",
      "$d.CheckPathExists = $true",
      "$seen = @{}",
      "try { if ($d.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) { "
      "foreach ($n in $d.FileNames) { $p = $n; "
      "if (-not (Test-Path -LiteralPath $p)) { $p = [System.IO.Path]::GetDirectoryName($p) }; "
      "if ($p -and -not $seen.ContainsKey($p)) { $seen[$p] = 1; [Console]::Out.WriteLine($p) } "
      "} } } finally { $owner.Dispose() }",
  };
  // The lines are joined with "; " into one PowerShell command. kPickerTitle sits inside single
  // quotes, so it must not contain a single quote.
  return base::Join(lines, "; ");
}

std::string powershellPath() {
  // PATH is tried first, then the standard Windows PowerShell location under the Windows folder,
  // if that file exists.
  std::string found = LookPath("powershell.exe");
  if (!found.empty()) return found;
  const std::string windows = windowsDir();
  if (windows.empty()) return "";
  std::string fallback = windows + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  return isFile(fallback) ? fallback : "";
}

// Captured output beyond this is not an answer any helper gives.
constexpr std::size_t kMaxCaptured = std::size_t{1} << 30;

// Shared by RunCaptured and its reading thread. The thread fills out and too_much, and RunCaptured
// reads them only after the thread has ended.
struct Reader {
  HANDLE pipe = nullptr;
  std::string out;
  bool too_much = false;
};

DWORD WINAPI readAll(LPVOID param) {
  auto* r = static_cast<Reader*>(param);
  char buf[65536];
  DWORD n = 0;
  // ReadFile blocks until data arrives. It fails once every write handle is closed, or when
  // CancelSynchronousIo interrupts it, and either way the thread ends.
  while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    r->out.append(buf, n);
    // Past 1 GiB the thread stops reading, and the pipe is not drained any further.
    if (r->out.size() > kMaxCaptured) {
      r->too_much = true;
      break;
    }
  }
  return 0;
}

}  // namespace

// The wide call keeps non-ASCII values intact; the value comes back as UTF-8, and an unset
// variable gives "".
std::string Getenv(std::string_view name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v == nullptr ? "" : narrow(v);
}

std::string ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  // The buffer starts at MAX_PATH and doubles while the name was cut off, which is when n equals
  // the buffer size. Sizes 260, 520 and so on up to 16640 are tried, and a longer name gives "".
  while (buf.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return "";
}

std::string HomeDir() {
  std::string home = envTrimmed("USERPROFILE");
  // USERPROFILE wins unless it is blank; otherwise the profile known folder is asked.
  return home.empty() ? knownFolder(FOLDERID_Profile) : home;
}

// An unset APPDATA gives "", with no fallback; the same holds for LOCALAPPDATA below.
std::string ConfigDir() { return envTrimmed("APPDATA"); }

std::string LocalAppDataDir() { return envTrimmed("LOCALAPPDATA"); }

std::string DesktopDir() {
  std::string desktop = knownFolder(FOLDERID_Desktop);
  if (!desktop.empty()) return desktop;
  const std::string home = HomeDir();
  return home.empty() ? "" : FromPath(ToPath(home) / "Desktop");
}

bool IsSystemDir(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(ToPath(path), ec);
  if (ec) return false;
  const std::vector<std::string> dirs = systemDirs();
  // The path is checked as written and again with links resolved; dirs is computed once and used
  // for both checks.
  if (underSystemDir(FromPath(absolute), dirs)) return true;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  return !ec && underSystemDir(FromPath(resolved), dirs);
}

bool IsWritableDir(std::string_view path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(ToPath(path), ec)) return false;
  // Access lists decide on Windows, so the honest test is to create a file and let it vanish.
  const std::wstring probe = widen(path) + L"\\.korvo-write-probe-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetTickCount64());
  // CREATE_NEW fails rather than touch an existing file. The name carries the process id and the
  // tick count, so concurrent probes do not collide. DELETE_ON_CLOSE removes the file when the
  // handle is closed just below.
  HANDLE h = CreateFileW(
      probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

Status MakeDirs(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path dir = ToPath(CleanPath(path));
  // Existing directories are not an error; the is_directory check catches a path that already
  // exists as a file.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + FromPath(dir) + ": " + ec.message());
  if (!std::filesystem::is_directory(dir, ec)) {
    return Fail("mkdir " + FromPath(dir) + ": " +
                std::make_error_code(std::errc::not_a_directory).message());
  }
  return {};
}

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  std::vector<std::string> exts;
  // PATHEXT is lower-cased and every entry gets a leading dot, so ".COM;exe" yields ".com" and
  // ".exe". With PATHEXT blank, the four usual extensions are used.
  for (const std::string& ext : base::Split(base::ToLower(envTrimmed("PATHEXT")), ";")) {
    if (!ext.empty()) exts.push_back(ext.front() == '.' ? ext : "." + ext);
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};

  // A name that already ends in one of the extensions is tried as it is first.
  const auto findWithExtensions = [&](const std::string& base_path) -> std::string {
    const std::string lower = base::ToLower(base_path);
    for (const std::string& ext : exts) {
      // For "tool.exe", the name itself wins if the file exists; otherwise "tool.exe.com",
      // "tool.exe.exe" and so on are tried in extension order.
      if (lower.ends_with(ext) && isFile(base_path)) return base_path;
    }
    for (const std::string& ext : exts) {
      std::string candidate = base_path + ext;
      if (isFile(candidate)) return candidate;
    }
    return "";
  };

  const std::string n(name);
  // A name with a drive colon or a separator is resolved only where it stands. Bare names are
  // searched only in PATH entries, not in the current folder first.
  if (n.find_first_of(":\\/") != std::string::npos) return findWithExtensions(n);
  for (std::string dir : base::Split(Getenv("PATH"), ";")) {
    // A quoted PATH entry such as "C:\My Tools" loses its quotes, and empty entries are skipped.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::string found = findWithExtensions(FromPath(ToPath(dir) / ToPath(n)));
    if (!found.empty()) return found;
  }
  return "";
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string file = LookPath(program);
  if (file.empty()) {
    return Fail(base::Sprintf("sysutil: could not start %q: %v", program,
                              "executable file not found in %PATH%"));
  }
  // The found path becomes the first, quoted element of the command line, followed by each
  // argument, each quoted on its own.
  std::wstring command_line = quoteArg(widen(file));
  for (const std::string& arg : args) command_line += L" " + quoteArg(widen(arg));
  return startWithCommandLine(program, file, command_line);
}

std::expected<PipedChild, PipedStartError> StartPiped(const std::string& program,
                                                      const std::vector<std::string>& args) {
  const std::string file = LookPath(program);
  if (file.empty()) {
    return std::unexpected(PipedStartError{false, "executable file not found in %PATH%"});
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    return std::unexpected(PipedStartError{true, lastErrorText(GetLastError())});
  }
  // Only the child's end is inherited.
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  // NUL is opened inheritable so it can serve as the child's standard output and error.
  HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = read_end;
  si.hStdOutput = null_out;
  si.hStdError = null_out;
  std::wstring command_line = quoteArg(widen(file));
  for (const std::string& arg : args) command_line += L" " + quoteArg(widen(arg));
  // Inheritance is on and no handle list is given, so every inheritable handle of this process
  // reaches the child, not only these.
  auto pi = createProcess(widen(file), command_line, &si, kCreateNoWindow, true);
  // The parent's copies of the read end and of NUL are closed once the child holds its own.
  CloseHandle(read_end);
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (!pi) {
    CloseHandle(write_end);
    return std::unexpected(PipedStartError{false, pi.error()});
  }
  // Only the process handle is kept. It and the write end travel as integers in PipedChild, and
  // WaitPiped closes both.
  CloseHandle(pi->hThread);
  return PipedChild{.process = reinterpret_cast<std::intptr_t>(pi->hProcess),
                    .input = reinterpret_cast<std::intptr_t>(write_end)};
}

int WaitPiped(PipedChild& child) {
  int code = -1;
  if (child.process != -1) {
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
    // The wait has no time limit; the result stays -1 if the exit code cannot be read.
    WaitForSingleObject(process, INFINITE);
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process, &exit_code)) code = static_cast<int>(exit_code);
    CloseHandle(process);
  }
  if (child.input != -1) CloseHandle(reinterpret_cast<HANDLE>(child.input));
  child = PipedChild{};
  return code;
}

CapturedRun RunCaptured(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  CapturedRun outcome;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    outcome.failure = "pipe: " + std::system_category().message(static_cast<int>(GetLastError()));
    return outcome;
  }
  // The read end stays with the parent only, and the handle list below limits inheritance to the
  // write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // Only the pipe's writing end is handed down, however many helpers start at once.
  SIZE_T size = 0;
  // The first call only reports the size the list needs; the second builds the list in a buffer of
  // that size.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list_mem(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_mem.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write_end,
                            sizeof(write_end), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdOutput = write_end;
  si.lpAttributeList = list;
  // program is used as given, not looked up, and also serves as the application name.
  std::wstring command_line = quoteArg(widen(program));
  for (const std::string& a : args) command_line += L" " + quoteArg(widen(a));
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(widen(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &si.StartupInfo, &pi);
  // GetLastError is saved at once, before the cleanup calls below can change it.
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(list);
  // The parent closes its write end so that the reading thread sees the end of the data once the
  // child, and anything it passed the handle on to, has closed it.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    outcome.failure = base::Sprintf("could not start %q: %v", program,
                                    std::system_category().message(static_cast<int>(start_error)));
    return outcome;
  }
  CloseHandle(pi.hThread);
  Reader reader{read_end};
  // A separate thread reads the pipe while this one waits on the process, so a child that fills
  // the pipe is never stuck against a parent that is not reading.
  HANDLE thread = CreateThread(nullptr, 0, readAll, &reader, 0, nullptr);
  const DWORD ms = static_cast<DWORD>(limit.count());
  bool killed = false;
  // If there is no reader thread, or the child still runs after limit, it is terminated with exit
  // code 1 and waited for. Both cases report the time limit.
  if (thread == nullptr || WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    killed = true;
    outcome.failure = base::Sprintf("killed after %v", limit);
  }
  if (thread != nullptr) {
    // The child is gone; a grandchild that kept the pipe open must not hold us.
    if (WaitForSingleObject(thread, 2000) != WAIT_OBJECT_0) {
      // After two seconds the blocked read is cancelled, which makes ReadFile fail and the thread
      // return.
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
  }
  CloseHandle(read_end);
  // If the exit code cannot be read, it stays 1 and counts as a failure.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // A killed run returns no output.
  if (killed) return outcome;
  outcome.output = std::move(reader.out);
  // Too much output is a failure even when the exit code was 0, and the text read up to the cap is
  // still kept in output.
  if (reader.too_much) {
    outcome.failure = "too much output";
  } else if (code == 0) {
    outcome.ok = true;
  } else {
    outcome.failure = base::Sprintf("exit status %d", static_cast<unsigned long>(code));
  }
  return outcome;
}

std::string findEdge() {
  std::string found = LookPath("msedge");
  if (!found.empty()) return found;
  // Then the usual install folders are tried: the 32-bit Program Files first, then Program Files,
  // then the per-user folder.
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
  // rundll32 with url.dll's FileProtocolHandler opens the address with the default handler for its
  // scheme.
  return StartDetached("rundll32", {"url.dll,FileProtocolHandler", address});
}

Status RevealFile(const std::string& path) {
  const std::string windows = windowsDir();
  // explorer.exe is taken from the Windows folder when that is known, and from PATH otherwise.
  const std::string explorer =
      windows.empty() ? LookPath("explorer.exe") : windows + "\\explorer.exe";
  if (explorer.empty()) {
    return Fail(base::Sprintf("sysutil: could not start %q: %v", "explorer.exe",
                              "executable file not found in %PATH%"));
  }
  // Explorer reads its own command line: the path goes in quotes after the comma, not the whole
  // "/select,..." argument, or Explorer opens the Documents folder instead.
  const std::wstring target = widen(CleanPath(path));
  // A target "C:\x y\f.txt" gives a command line ending in /select,"C:\x y\f.txt".
  const std::wstring command_line = quoteArg(widen(explorer)) + L" /select,\"" + target + L"\"";
  return startWithCommandLine("explorer.exe", explorer, command_line);
}

std::expected<std::vector<std::string>, std::string> PickPaths(const Context& ctx,
                                                               std::string_view /*kind*/) {
  const auto fail = [](std::string_view cause) {
    return std::unexpected(base::Sprintf("sysutil: could not open the Windows dialog: %v", cause));
  };
  // The dialog gives up after ten minutes even when ctx has no deadline of its own.
  const Context limited = ctx.WithTimeout(10min);
  const std::string powershell = powershellPath();
  if (powershell.empty()) {
    return fail("exec: \"powershell.exe\": executable file not found in %PATH%");
  }

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0))
    return fail(lastErrorText(GetLastError()));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // NUL serves as the child's standard input and error, so PowerShell neither reads a console nor
  // mixes errors into the output.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    CloseHandle(read_end);
    CloseHandle(write_end);
    return fail(lastErrorText(err));
  }

  // Only these two handles reach the child, whatever other threads hold open meanwhile.
  HANDLE inherited[] = {nul, write_end};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // If the list cannot be built, the start goes ahead without it: the plain STARTUPINFOW size is
  // used and EXTENDED_STARTUPINFO_PRESENT is left off, so every inheritable handle is passed.
  bool attrs_ready = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                     UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                               inherited, sizeof(inherited), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = attrs_ready ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = nul;
  si.lpAttributeList = attrs_ready ? attrs : nullptr;

  std::wstring command_line = quoteArg(widen(powershell));
  // -STA runs the script in a single-threaded apartment, which WinForms dialogs need. -NoProfile
  // and Bypass keep profiles and the execution policy from changing or blocking the script.
  for (const char* arg :
       {"-NoProfile", "-STA", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}) {
    command_line += L" " + quoteArg(widen(arg));
  }
  // The whole script is one quoted argument after -Command; it has no double quotes, so quoteArg
  // only wraps it.
  command_line += L" " + quoteArg(widen(pickerScript()));

  auto pi = createProcess(widen(powershell), command_line, &si.StartupInfo,
                          kCreateNoWindow | (attrs_ready ? EXTENDED_STARTUPINFO_PRESENT : 0), true);
  if (attrs_ready) DeleteProcThreadAttributeList(attrs);
  // Closing the parent's write end leaves the child as the only writer, so its exit ends the pipe.
  CloseHandle(write_end);
  CloseHandle(nul);
  if (!pi) {
    CloseHandle(read_end);
    return fail(pi.error());
  }
  CloseHandle(pi->hThread);

  std::string output;
  // Each round checks cancellation, empties the pipe without blocking so PowerShell never stalls
  // on a full pipe, then waits up to 50 ms for the process to end.
  while (true) {
    if (limited.Cancelled()) {
      TerminateProcess(pi->hProcess, 1);
      // The terminated process is given at most five seconds to end before its handle is closed.
      WaitForSingleObject(pi->hProcess, 5000);
      CloseHandle(pi->hProcess);
      CloseHandle(read_end);
      return fail(limited.Reason());
    }
    drainPipe(read_end, &output);
    if (WaitForSingleObject(pi->hProcess, 50) == WAIT_OBJECT_0) break;
  }
  // The child has ended, so its end of the pipe is closed: read to the end.
  char buf[4096];
  // After the exit, blocking reads are safe: ReadFile fails once the remaining data is read.
  DWORD got = 0;
  while (ReadFile(read_end, buf, sizeof(buf), &got, nullptr) && got > 0) output.append(buf, got);
  CloseHandle(read_end);

  DWORD code = 0;
  const bool have_code = GetExitCodeProcess(pi->hProcess, &code);
  // The error is saved before CloseHandle can change it.
  const DWORD code_error = GetLastError();
  CloseHandle(pi->hProcess);
  if (!have_code) return fail(lastErrorText(code_error));
  // Any non-zero exit is a failure. A cancelled dialog prints nothing yet exits 0, so it is not
  // treated as a failure.
  if (code != 0) return fail(base::Sprintf("exit status %d", static_cast<std::int64_t>(code)));
  // The script already printed each chosen path once, folders in place of typed names.
  return SplitPickerOutput(output);
}

}  // namespace korvo::sysutil
