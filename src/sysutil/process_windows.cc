// Starting programs on Windows: CreateProcessW with hidden windows and handle lists.
#include "sysutil/win32_internal.h"
// windows.h first: these need its types.
#include "sysutil/process.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "sysutil/paths.h"

namespace korvo::sysutil {
namespace {

// Captured output beyond this is not an answer any helper gives.
constexpr std::size_t kMaxCaptured = std::size_t{1} << 30;

struct Reader {
  HANDLE pipe = nullptr;
  std::string out;
  bool too_much = false;
};

DWORD WINAPI readAll(LPVOID param) {
  auto* r = static_cast<Reader*>(param);
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    r->out.append(buf, n);
    if (r->out.size() > kMaxCaptured) {
      r->too_much = true;
      break;
    }
  }
  return 0;
}

}  // namespace

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string file = LookPath(program);
  if (file.empty()) {
    return Fail(base::Sprintf("sysutil: could not start %q: %v", program,
                              "executable file not found in %PATH%"));
  }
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
  auto pi = createProcess(widen(file), command_line, &si, kCreateNoWindow, true);
  CloseHandle(read_end);
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (!pi) {
    CloseHandle(write_end);
    return std::unexpected(PipedStartError{false, pi.error()});
  }
  CloseHandle(pi->hThread);
  return PipedChild{.process = reinterpret_cast<std::intptr_t>(pi->hProcess),
                    .input = reinterpret_cast<std::intptr_t>(write_end)};
}

int WaitPiped(PipedChild& child) {
  int code = -1;
  if (child.process != -1) {
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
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
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // Only the pipe's writing end is handed down, however many helpers start at once.
  SIZE_T size = 0;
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
  std::wstring command_line = quoteArg(widen(program));
  for (const std::string& a : args) command_line += L" " + quoteArg(widen(a));
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(widen(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(list);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    outcome.failure = base::Sprintf("could not start %q: %v", program,
                                    std::system_category().message(static_cast<int>(start_error)));
    return outcome;
  }
  CloseHandle(pi.hThread);
  Reader reader{read_end};
  HANDLE thread = CreateThread(nullptr, 0, readAll, &reader, 0, nullptr);
  const DWORD ms = static_cast<DWORD>(limit.count());
  bool killed = false;
  if (thread == nullptr || WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    killed = true;
    outcome.failure = base::Sprintf("killed after %v", limit);
  }
  if (thread != nullptr) {
    // The child is gone; a grandchild that kept the pipe open must not hold us.
    if (WaitForSingleObject(thread, 2000) != WAIT_OBJECT_0) {
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
  }
  CloseHandle(read_end);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (killed) return outcome;
  outcome.output = std::move(reader.out);
  if (reader.too_much) {
    outcome.failure = "too much output";
  } else if (code == 0) {
    outcome.ok = true;
  } else {
    outcome.failure = base::Sprintf("exit status %d", static_cast<unsigned long>(code));
  }
  return outcome;
}

ScreenGrab WholeScreenGrab() { return {"gdigrab", "desktop"}; }

}  // namespace korvo::sysutil
