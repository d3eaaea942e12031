// Starting programs on Windows: CreateProcessW with hidden windows and handle lists.
#include "sysutil/win32_internal.h"
// windows.h first: these need its types.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "sysutil/paths.h"
#include "sysutil/process.h"

namespace korvo::sysutil {
namespace {

// Captured output beyond this is not an answer any helper gives.
constexpr std::size_t kMaxCaptured = std::size_t{1} << 30;

// Shared with the readAll thread: pipe is read until end of file or an error, and out collects the
// bytes. RunCaptured reads out and too_much only after the thread has ended or been cancelled.
struct Reader {
  HANDLE pipe = nullptr;
  std::string out;
  bool too_much = false;
};

// Thread entry for CreateThread. The loop ends when ReadFile fails, which happens once every write
// end is closed or CancelSynchronousIo cancels the read, or on a zero-byte read.
DWORD WINAPI readAll(LPVOID param) {
  auto* r = static_cast<Reader*>(param);
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    r->out.append(buf, n);
    // The check comes after the append, so out can end up to 65536 bytes past 1 GiB.
    if (r->out.size() > kMaxCaptured) {
      r->too_much = true;
      break;
    }
  }
  return 0;
}

// Closes the handle when it goes out of scope.
class Handle {
 public:
  // reset skips both null and INVALID_HANDLE_VALUE, since CreateFileW reports failure with the
  // latter.
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  // Copying is deleted so each handle is closed exactly once.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One output stream read to its end (or to the limit) on a thread of its own.
struct StreamReader {
  // run executes on its own std::thread. over and done are atomic because RunProgram's waiting
  // loop reads them while run is going; text is touched only by run until the join.
  HANDLE pipe = nullptr;
  std::string* text = nullptr;
  std::size_t limit = 0;
  std::atomic<bool> over{false};
  std::atomic<bool> done{false};
  void run() {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
      // Same arithmetic as on Linux; e.g. a limit of 100 with 95 kept and 8 read keeps 5, sets
      // over, and ends the reading.
      const std::size_t room = limit - std::min(limit, text->size());
      text->append(buf, std::min<std::size_t>(room, n));
      if (n > room) {
        over = true;
        break;
      }
    }
    // done is set however the read ended: end of file, an error, a cancellation or the limit.
    done = true;
  }
};

}  // namespace

// Builds a quoted command line with the looked-up file as its first word; starting the program is
// left to startWithCommandLine.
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
  // sa is used for both the pipe and the NUL handle, so both are created inheritable; the child
  // gets the read end as standard input and NUL for output and error.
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
  // Each word goes through quoteArg because Windows hands a program one command-line string, which
  // the program splits itself.
  auto pi = createProcess(widen(file), command_line, &si, kCreateNoWindow, true);
  // Closing this process's copies right after the start leaves the child holding the only read
  // end.
  CloseHandle(read_end);
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (!pi) {
    CloseHandle(write_end);
    return std::unexpected(PipedStartError{false, pi.error()});
  }
  // The thread handle is not needed. The process handle and the write end go to the caller as
  // integers, and WaitPiped releases them.
  CloseHandle(pi->hThread);
  return PipedChild{.process = reinterpret_cast<std::intptr_t>(pi->hProcess),
                    .input = reinterpret_cast<std::intptr_t>(write_end)};
}

// Waits without a timeout, reads the exit code, then closes both handles and resets child, so a
// later call gives -1 without touching them.
int WaitPiped(PipedChild& child) {
  int code = -1;
  if (child.process != -1) {
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
    WaitForSingleObject(process, INFINITE);
    DWORD exit_code = 0;
    // If GetExitCodeProcess fails the result stays -1; an exit code above INT_MAX, e.g.
    // 0x80000001, becomes negative after the cast.
    if (GetExitCodeProcess(process, &exit_code)) code = static_cast<int>(exit_code);
    CloseHandle(process);
  }
  if (child.input != -1) CloseHandle(reinterpret_cast<HANDLE>(child.input));
  child = PipedChild{};
  return code;
}

// The child's standard output goes to a pipe read on a second thread while this thread waits up to
// limit; a timeout, or no thread, terminates the child.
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
  // The first call only reports the size the list needs; the second builds the list in list_mem,
  // which must stay alive until DeleteProcThreadAttributeList.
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
  // Inheritance must be TRUE for the handle list to apply; the list then limits it to write_end,
  // whatever inheritable handles other threads hold at that moment.
  const BOOL started =
      CreateProcessW(widen(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &si.StartupInfo, &pi);
  // GetLastError is read at once because the calls after it can overwrite the error.
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(list);
  // Closing this process's write end lets the reader see end of file once the child and its
  // children have closed theirs.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    outcome.failure = base::Sprintf("could not start %q: %v", program,
                                    std::system_category().message(static_cast<int>(start_error)));
    return outcome;
  }
  CloseHandle(pi.hThread);
  Reader reader{read_end};
  // If CreateThread fails, thread is null and the child is terminated at once, the same as a
  // timeout.
  HANDLE thread = CreateThread(nullptr, 0, readAll, &reader, 0, nullptr);
  // The wait timeout in milliseconds; e.g. a limit of 10 s waits up to 10000 ms.
  const DWORD ms = static_cast<DWORD>(limit.count());
  bool killed = false;
  // TerminateProcess ends only the child itself; the wait that follows makes sure it is gone
  // before its exit code is read.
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
  // code starts at 1, so a failed GetExitCodeProcess counts as a failure.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // After a kill the output is dropped, and outcome.output stays empty.
  if (killed) return outcome;
  outcome.output = std::move(reader.out);
  if (reader.too_much) {
    outcome.failure = "too much output";
  } else if (code == 0) {
    outcome.ok = true;
  } else {
    // A nonzero exit code such as 2 gives "exit status 2".
    outcome.failure = base::Sprintf("exit status %d", static_cast<unsigned long>(code));
  }
  return outcome;
}

// Fixed values: FFmpeg's gdigrab input named desktop; no environment setting is read.
ScreenGrab WholeScreenGrab() { return {"gdigrab", "desktop"}; }

// The block holds NUL-terminated entries and ends with an empty one. Each entry is split at the
// first '=' after its first character and converted with narrow.
Environment CurrentEnvironment() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\\dir" keep per-drive folders; they start with "=" and are skipped.
    const std::size_t eq = entry.find(L'=', 1);
    if (entry.starts_with(L"=") || eq == std::wstring_view::npos) continue;
    env.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
  }
  // The block must be released with FreeEnvironmentStringsW.
  FreeEnvironmentStringsW(block);
  return env;
}

// The program gets pipes for its output and error, NUL for its input, and a handle list limiting
// what it inherits. It starts suspended and is put into a kill-on-close job before it runs, so
// anything it starts is in the job too; two threads read the streams while this thread checks the
// process every 20 ms.
SpawnResult RunProgram(const Context& ctx, const std::string& path,
                       const std::vector<std::string>& args, const SpawnOptions& options) {
  SpawnResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE raw[4] = {};
  // If the second CreatePipe fails, the loop over raw closes the first pair and skips the null
  // entries.
  if (!CreatePipe(&raw[0], &raw[1], &inherit, 0) || !CreatePipe(&raw[2], &raw[3], &inherit, 0)) {
    result.start_error = "pipe: " + lastErrorText(GetLastError());
    for (HANDLE h : raw) {
      if (h != nullptr) CloseHandle(h);
    }
    return result;
  }
  Handle out_read(raw[0]), out_write(raw[1]), err_read(raw[2]), err_write(raw[3]);
  // The read ends stay with this process only.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));

  // Only these three handles reach the program, whatever else this process holds open.
  HANDLE inherited[3] = {null_in.get(), out_write.get(), err_write.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = attrs;

  const std::wstring file = widen(path);
  std::wstring command_line = quoteArg(file);
  for (const std::string& a : args) command_line += L" " + quoteArg(widen(a));
  // Each NAME=value entry ends in a NUL, and one more NUL ends the block;
  // CREATE_UNICODE_ENVIRONMENT tells CreateProcessW the block is wide.
  std::wstring env_block;
  for (const auto& [name, value] : options.env) {
    env_block += widen(name) + L"=" + widen(value);
    env_block += L'\0';
  }
  env_block += L'\0';

  // Killing the job kills every process the program started; closing our handle does the same.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // job is a Handle that is closed on every return, so with kill-on-close set, nothing the program
  // started outlives this call.
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION pi{};
  // CREATE_SUSPENDED keeps the program from running or starting children until
  // AssignProcessToJobObject has put it in the job; ResumeThread then lets it run.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  const BOOL created = CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      flags, env_block.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // This process's write ends and NUL are closed right after the start, so the reader threads see
  // end of file once no copy is left open.
  out_write.reset();
  err_write.reset();
  null_in.reset();
  if (!created) {
    result.start_error = lastErrorText(create_error);
    return result;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  result.started = true;

  // out and err live on this stack frame and the threads take them by reference, so both threads
  // are joined before any return after this point.
  StreamReader out{out_read.get(), &result.out, options.output_limit};
  StreamReader err{err_read.get(), &result.err, options.output_limit};
  std::thread out_thread([&out] { out.run(); });
  std::thread err_thread([&err] { err.run(); });

  bool stopped = false;
  // Each 20 ms timeout checks for cancellation and the output limit; either one terminates the
  // whole job and sets stopped.
  while (WaitForSingleObject(process.get(), 20) == WAIT_TIMEOUT) {
    if (ctx.Cancelled()) {
      result.cancelled = true;
      result.status = "stopped: " + ctx.Reason();
    } else if (out.over || err.over) {
      result.too_much_output = true;
      result.status = base::Sprintf("stopped: more than %d bytes of output", options.output_limit);
    } else {
      continue;
    }
    TerminateJobObject(job.get(), 1);
    stopped = true;
    break;
  }
  // Processes the program left behind may hold the pipes open; the job ends them too.
  if (!stopped) {
    // After a normal exit the threads get up to 200 ms to read what is left, checked every 5 ms.
    const auto drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!(out.done && err.done) && std::chrono::steady_clock::now() < drain_until) Sleep(5);
  }
  // Terminating the job ends processes still holding the pipes, and cancelling the pending reads
  // unblocks any thread still waiting, so both joins return.
  TerminateJobObject(job.get(), 1);
  CancelSynchronousIo(out_thread.native_handle());
  CancelSynchronousIo(err_thread.native_handle());
  out_thread.join();
  err_thread.join();
  // A stream can pass the limit during the final drain after the program exited; that also counts
  // as stopped.
  if (!stopped && (out.over || err.over)) {
    result.too_much_output = true;
    result.status = base::Sprintf("stopped: more than %d bytes of output", options.output_limit);
    stopped = true;
  }
  if (stopped) return result;
  DWORD code = 0;
  // e.g. an exit with code 3 gives status "exit status 3", exit_code 3 and ok false.
  GetExitCodeProcess(process.get(), &code);
  result.exit_code = static_cast<int>(code);
  result.ok = code == 0;
  result.status = base::Sprintf("exit status %d", result.exit_code);
  return result;
}

// Starts path with inherited handles and this process's environment, waits for it, and exits this
// process with its exit code. The function returns only when CreateProcessW fails, giving the
// system's message.
std::string ReplaceProcess(const std::string& path, const std::vector<std::string>& args) {
  std::wstring line = quoteArg(widen(path));
  for (const std::string& a : args) line += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(path).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return std::system_category().message(static_cast<int>(GetLastError()));
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  ExitProcess(code);
}

// CaptureStackBackTrace keeps at most 48 return addresses, starting with this function's own
// frame; each is written in lowercase hexadecimal without leading zeros.
std::string CallStack() {
  void* frames[48];
  const USHORT n = ::CaptureStackBackTrace(0, 48, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    // Two hex digits per byte of a pointer is the longest form an address can take.
    char hex[2 * sizeof(std::uintptr_t)];
    const auto end =
        std::to_chars(hex, hex + sizeof hex, reinterpret_cast<std::uintptr_t>(frames[i]), 16).ptr;
    out += "  0x";
    out.append(hex, end);
    out += '\n';
  }
  return out;
}

// Runs tasklist for up to 10 seconds with a filter on the lowercased name and searches the
// lowercased output for that name; a timed-out run leaves the output empty and so gives false.
bool IsProgramRunning(std::string_view image) {
  const std::string want = base::ToLowerASCII(image);
  const std::string tasklist = LookPath("tasklist");
  if (tasklist.empty()) return false;
  CapturedRun run =
      RunCaptured(tasklist, {"/FI", "IMAGENAME eq " + want}, std::chrono::seconds(10));
  // The match is a substring search, so a listed name that contains want also matches.
  return base::ToLowerASCII(run.output).find(want) != std::string::npos;
}

}  // namespace korvo::sysutil
