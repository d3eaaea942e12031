// Where things are on Windows: known folders, PATH and PATHEXT look-up.
#include "sysutil/win32_internal.h"
// windows.h first: these need its types.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <knownfolders.h>
#include <shlobj.h>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::sysutil {
namespace {

// SHGetKnownFolderPath allocates the string, so it is freed on every path, including failure,
// where raw is still null.
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw != nullptr) {
    out = narrow(raw);
  }
  CoTaskMemFree(raw);
  return out;
}

// The system's folders, lower-cased, without a trailing separator.
std::vector<std::string> systemDirs() {
  std::vector<std::string> dirs;
  // Unset variables are skipped. A folder listed twice only repeats a comparison.
  const auto add = [&](const std::string& dir) {
    if (!dir.empty()) dirs.push_back(base::ToLower(CleanPath(dir)));
  };
  add(windowsDir());
  add(envTrimmed("ProgramFiles"));
  add(envTrimmed("ProgramFiles(x86)"));
  add(envTrimmed("ProgramW6432"));
  return dirs;
}

bool underSystemDir(const std::string& absolute, const std::vector<std::string>& dirs) {
  // The comparison ignores case: both sides are lower-cased and cleaned before matching.
  const std::string lower = base::ToLower(CleanPath(absolute));
  // The root of the Windows drive itself ("c:\"), never what lies under it.
  const std::string windows = base::ToLower(windowsDir());
  // windows.substr(0, 3) turns "c:\windows" into "c:\", so "C:\" matches but "C:\Users" does not
  // match here.
  if (windows.size() >= 3 && lower == windows.substr(0, 3)) return true;
  for (const std::string& dir : dirs) {
    if (lower == dir) return true;
    // "c:\program files (x86)" does not match the "c:\program files" entry, because the next
    // character is ' ', not '\'; it matches its own entry instead.
    if (lower.size() > dir.size() && lower.starts_with(dir) && lower[dir.size()] == '\\') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return L"";
  // The first call only measures the needed length; the second fills a buffer of exactly that
  // size. A failure gives "".
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return L"";
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return "";
  // The same two-pass measure-then-fill conversion as widen.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string lastErrorText(DWORD err) {
  // Turns a Win32 error code into its system message text.
  return std::system_category().message(static_cast<int>(err));
}

std::string envTrimmed(const char* name) { return std::string(base::TrimSpace(Getenv(name))); }

std::string windowsDir() {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
  // When the buffer is too small the call returns the size it needs, which is more than MAX_PATH,
  // and 0 on failure; both give "".
  if (n == 0 || n > MAX_PATH) return "";
  return narrow(std::wstring_view(buf, n));
}

bool isFile(const std::string& path) {
  std::error_code ec;
  // An error while checking counts as not a regular file.
  return std::filesystem::is_regular_file(ToPath(path), ec);
}

// Quotes one argument so the usual command-line parser of Windows programs reads it back as it
// was: blanks and quotes inside quotes, backslashes doubled only before a quote.
std::wstring quoteArg(std::wstring_view arg) {
  // A non-empty argument without blanks or quotes passes unchanged. An empty one is quoted to ""
  // so it stays an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    // Backslashes are only counted until the next character shows whether they precede a quote.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Before a quote, n backslashes become 2n+1, so a\"b becomes "a\\\"b"; elsewhere they stay
      // as they were.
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

// Starts the program with the command line; the caller closes the handles it gets back.
std::expected<PROCESS_INFORMATION, std::string> createProcess(const std::wstring& file,
                                                              std::wstring command_line,
                                                              STARTUPINFOW* startup, DWORD flags,
                                                              bool inherit) {
  PROCESS_INFORMATION pi{};
  // command_line is taken by value because CreateProcessW may write into its buffer. The child
  // gets a Unicode environment block, and inherit decides whether inheritable handles pass to it.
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
  auto pi = createProcess(widen(file), command_line, &si, kCreateNoWindow, false);
  if (!pi) return Fail(base::Sprintf("sysutil: could not start %q: %v", program, pi.error()));
  // The child is not waited for; both handles are closed at once.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

std::string Getenv(std::string_view name) {
  // The wide environment is read, so non-ASCII values arrive intact as UTF-8.
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v == nullptr ? "" : narrow(v);
}

std::string ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  // With MAX_PATH at 260 the buffer doubles from 260 up to 16640 characters; 33280 exceeds the
  // 32768 cap, so a longer path gives "".
  while (buf.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // n equal to the buffer size means the name was cut off, so the buffer grows and the call is
    // retried.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return "";
}

std::string HomeDir() {
  std::string home = envTrimmed("USERPROFILE");
  // USERPROFILE wins; the shell's profile folder is used only when it is unset or blank.
  return home.empty() ? knownFolder(FOLDERID_Profile) : home;
}

std::string ConfigDir() { return envTrimmed("APPDATA"); }

std::string LocalAppDataDir() { return envTrimmed("LOCALAPPDATA"); }

std::string DesktopDir() {
  // The shell's known Desktop folder comes first; home\Desktop is used only when that lookup
  // fails.
  std::string desktop = knownFolder(FOLDERID_Desktop);
  if (!desktop.empty()) return desktop;
  const std::string home = HomeDir();
  return home.empty() ? "" : FromPath(ToPath(home) / "Desktop");
}

bool IsSystemDir(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(ToPath(path), ec);
  if (ec) return false;
  // The system folders are gathered once and reused for both checks.
  const std::vector<std::string> dirs = systemDirs();
  if (underSystemDir(FromPath(absolute), dirs)) return true;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  // The second check resolves links, so a link into Program Files counts too.
  return !ec && underSystemDir(FromPath(resolved), dirs);
}

bool IsWritableDir(std::string_view path) {
  std::error_code ec;
  // A missing path, or one that cannot be checked, is not a writable folder.
  if (!std::filesystem::is_directory(ToPath(path), ec)) return false;
  // Access lists decide on Windows, so the honest test is to create a file and let it vanish.
  const std::wstring probe = widen(path) + L"\\.korvo-write-probe-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetTickCount64());
  // CREATE_NEW fails rather than open an existing file, and the name carries the process id and
  // tick count so probes do not meet. With delete-on-close, CloseHandle removes the file.
  HANDLE h = CreateFileW(
      probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // Any failure, access denied included, counts as not writable.
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

Status MakeDirs(std::string_view path) {
  std::error_code ec;
  // Cleaned first, so the error message shows the tidy path. The 0755 mode is not applied on
  // Windows.
  const std::filesystem::path dir = ToPath(CleanPath(path));
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + FromPath(dir) + ": " + ec.message());
  // create_directories reports no error when the path already exists, even as a file; this check
  // catches that case.
  if (!std::filesystem::is_directory(dir, ec)) {
    return Fail("mkdir " + FromPath(dir) + ": " +
                std::make_error_code(std::errc::not_a_directory).message());
  }
  return {};
}

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  std::vector<std::string> exts;
  // PATHEXT is lower-cased and given leading dots: "EXE;com" gives ".exe" and ".com".
  for (const std::string& ext : base::Split(base::ToLower(envTrimmed("PATHEXT")), ";")) {
    if (!ext.empty()) exts.push_back(ext.front() == '.' ? ext : "." + ext);
  }
  // These defaults are used when PATHEXT is unset or holds no entries.
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};

  // A name that already ends in one of the extensions is tried as it is first.
  const auto findWithExtensions = [&](const std::string& base_path) -> std::string {
    const std::string lower = base::ToLower(base_path);
    for (const std::string& ext : exts) {
      // Matched on the lower-cased name, so "Tool.EXE" matches ".exe".
      if (lower.ends_with(ext) && isFile(base_path)) return base_path;
    }
    // Extensions are then appended in PATHEXT order, and the first file found wins: "git" tries
    // "git.com", then "git.exe", and so on. A bare name with none of the extensions is never
    // returned.
    for (const std::string& ext : exts) {
      std::string candidate = base_path + ext;
      if (isFile(candidate)) return candidate;
    }
    return "";
  };

  const std::string n(name);
  // A drive colon or any separator means only that location is checked.
  if (n.find_first_of(":\\/") != std::string::npos) return findWithExtensions(n);
  for (std::string dir : base::Split(Getenv("PATH"), ";")) {
    // Quoted entries, used for folders with semicolons, lose their quotes.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    // Empty entries are skipped, so the current folder is searched only when PATH lists it.
    if (dir.empty()) continue;
    std::string found = findWithExtensions(FromPath(ToPath(dir) / ToPath(n)));
    if (!found.empty()) return found;
  }
  return "";
}

// There is no execute bit to test, so any regular file counts.
bool IsExecutableFile(const std::string& path) { return isFile(path); }

void SetEnvIfUnset(const std::string& name, const std::string& value) {
  // A variable already present, even with an empty value, is left alone.
  if (_wgetenv(widen(name).c_str()) != nullptr) return;
  (void)_wputenv_s(widen(name).c_str(), widen(value).c_str());
}

// The folder is only named: nothing is created and no owner is checked.
std::string PrivateTempDir(const std::string& tmp, std::string_view name) {
  // The temporary folder of a Windows account is the account's own.
  return FromPath(ToPath(tmp) / ToPath(name));
}

}  // namespace korvo::sysutil
