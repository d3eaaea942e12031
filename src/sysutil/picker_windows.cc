// The file dialog on Windows: a PowerShell OpenFileDialog, watched so a stopped run closes it.
#include "sysutil/win32_internal.h"
// windows.h first: these need its types.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "sysutil/paths.h"
#include "sysutil/picker.h"
#include "sysutil/platform.h"

namespace korvo::sysutil {
namespace {

using namespace std::chrono_literals;

// Pairs of label and pattern separated by '|', as OpenFileDialog expects.
constexpr std::string_view kPickerFilter =
    "All files (*.*)|*.*|Documents (*.pdf;*.docx;*.txt;*.csv;*.md)|*.pdf;*.docx;*.txt;*.csv;*.md";

// Reads what the pipe holds now without blocking.
void drainPipe(HANDLE pipe, std::string* out) {
  DWORD available = 0;
  // PeekNamedPipe reports the bytes waiting, and reads never ask for more than that, so ReadFile
  // cannot block. The loop stops when the pipe is empty or the peek fails.
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char buf[4096];
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(available, sizeof(buf));
    if (!ReadFile(pipe, buf, want, &got, nullptr) || got == 0) return;
    out->append(buf, got);
  }
}

// The dialog script. It uses single quotes only, so the one command-line argument that carries
// it needs no inner escaping; [char]34 supplies the double quotes C# wants.
std::string pickerScript() {
  // The file-name field is pre-filled with a name that does not exist, and CheckFileExists is off,
  // so accepting it chooses the current folder. The script turns it into that folder, prints each
  // result once, and disposes of the hidden topmost owner form even on error.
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
  // Joined with "; " into a single -Command script.
  return base::Join(lines, "; ");
}

std::string powershellPath() {
  // PATH first, then the standard System32 location under the Windows folder.
  std::string found = LookPath("powershell.exe");
  if (!found.empty()) return found;
  const std::string windows = windowsDir();
  if (windows.empty()) return "";
  std::string fallback = windows + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  return isFile(fallback) ? fallback : "";
}

}  // namespace

std::expected<std::vector<std::string>, std::string> PickPaths(const Context& ctx,
                                                               std::string_view /*kind*/) {
  const auto fail = [](std::string_view cause) {
    return std::unexpected(base::Sprintf("sysutil: could not open the Windows dialog: %v", cause));
  };
  const Context limited = ctx.WithTimeout(10min);
  const std::string powershell = powershellPath();
  if (powershell.empty()) {
    return fail("exec: \"powershell.exe\": executable file not found in %PATH%");
  }

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  // Inheritable so the child can receive the write end and NUL.
  inheritable.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0))
    return fail(lastErrorText(GetLastError()));
  // The read end must not reach the child; otherwise the pipe would stay open after the child
  // exits.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // NUL serves as stdin and stderr, so the child never waits for input and its errors are
  // discarded.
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
  // The first call only reports the size the attribute list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // When the handle list cannot be built, the child is started without one and receives every
  // inheritable handle.
  bool attrs_ready = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                     UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                               inherited, sizeof(inherited), nullptr, nullptr);

  STARTUPINFOEXW si{};
  // cb tells CreateProcessW which of the two structures it is given.
  si.StartupInfo.cb = attrs_ready ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = nul;
  si.lpAttributeList = attrs_ready ? attrs : nullptr;

  std::wstring command_line = quoteArg(widen(powershell));
  for (const char* arg :
       {"-NoProfile", "-STA", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}) {
    command_line += L" " + quoteArg(widen(arg));
  }
  // The whole script travels as one quoted argument.
  command_line += L" " + quoteArg(widen(pickerScript()));

  auto pi = createProcess(widen(powershell), command_line, &si.StartupInfo,
                          kCreateNoWindow | (attrs_ready ? EXTENDED_STARTUPINFO_PRESENT : 0), true);
  if (attrs_ready) DeleteProcThreadAttributeList(attrs);
  // The parent's copies are closed even when the start failed. The write end must go, or the pipe
  // never reaches end-of-file.
  CloseHandle(write_end);
  CloseHandle(nul);
  if (!pi) {
    CloseHandle(read_end);
    return fail(pi.error());
  }
  // Only the process handle is needed, for waiting and for the exit code.
  CloseHandle(pi->hThread);

  std::string output;
  while (true) {
    if (limited.Cancelled()) {
      TerminateProcess(pi->hProcess, 1);
      // The child gets at most 5 seconds to end after being terminated before its handles are
      // closed.
      WaitForSingleObject(pi->hProcess, 5000);
      CloseHandle(pi->hProcess);
      CloseHandle(read_end);
      return fail(limited.Reason());
    }
    // Draining before each 50 ms wait keeps a full pipe from blocking the child on its output.
    drainPipe(read_end, &output);
    if (WaitForSingleObject(pi->hProcess, 50) == WAIT_OBJECT_0) break;
  }
  // The child has ended, so its end of the pipe is closed: read to the end.
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buf, sizeof(buf), &got, nullptr) && got > 0) output.append(buf, got);
  CloseHandle(read_end);

  DWORD code = 0;
  const bool have_code = GetExitCodeProcess(pi->hProcess, &code);
  // Read right away, before CloseHandle can overwrite the last error.
  const DWORD code_error = GetLastError();
  CloseHandle(pi->hProcess);
  if (!have_code) return fail(lastErrorText(code_error));
  // A dialog the user cancels prints nothing and exits with 0, so it reaches the return below as
  // an empty list.
  if (code != 0) return fail(base::Sprintf("exit status %d", static_cast<std::int64_t>(code)));
  // The script already printed each chosen path once, folders in place of typed names.
  return SplitPickerOutput(output);
}

}  // namespace korvo::sysutil
