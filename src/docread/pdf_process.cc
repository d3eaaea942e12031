// Runs the PDF helper as a child process with a time limit, so that a crash or a hang inside the
// PDF library ends the child and never this process.
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "docread/readers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so posix_spawn can hand the child this process's own environment unchanged.
extern char** environ;
#endif

namespace korvo::docread {
namespace {

// More output than any 64 MiB PDF's text should give: the helper is misbehaving.
constexpr std::size_t kMaxOutput = std::size_t{1} << 30;

using Clock = std::chrono::steady_clock;

}  // namespace

#ifndef _WIN32

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// Puts a waitpid status into words: a helper that exits with 2 gives "exit status 2", and one
// ended by the SIGKILL from killChild gives "ended by signal 9".
std::string describeStatus(int status) {
  if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Sprintf("ended by signal %d", WTERMSIG(status));
  return "ended abnormally";
}

// Kills the child's whole process group, so a helper that is a script takes its own children
// with it.
void killChild(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

// Gives ok only when the child exits with status 0 before the deadline and within kMaxOutput; on
// any other outcome failure says why, and output keeps whatever was read before the stop.
HelperOutcome RunHelperProcess(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  HelperOutcome outcome;
  int fds[2];
  // O_CLOEXEC keeps both ends out of children that other threads start meanwhile; a stray copy of
  // the write end would hold the pipe open and hide the end of output.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.failure = "pipe: " + errnoText(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);  // dup2 clears O_CLOEXEC
  // Standard input and error go to /dev/null, so the helper can neither read this process's input
  // nor write to its terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and SIGPIPE at its default action, whatever this
  // process has set for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child leader of a new group whose id is its pid, which the kill(-pid) in
  // killChild relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argv_text owns the strings that argv points into, so it must outlive the posix_spawn call;
  // argv[0] is the program path.
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program is started from the path exactly as given. It
  // returns the error number itself instead of setting errno, hence errnoText(spawned).
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    outcome.failure = base::Sprintf("could not start %q: %v", program, errnoText(spawned));
    return outcome;
  }

  const Clock::time_point deadline = Clock::now() + limit;
  // Each poll waits at most one second and never a negative time: 2500 ms left gives 1000, a
  // passed deadline gives 0, and the check at the top of the loop then kills.
  const auto remainingMs = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0;
  };
  bool killed = false;
  char buf[65536];
  while (true) {
    if (Clock::now() >= deadline) {
      killChild(pid);
      killed = true;
      outcome.failure = base::Sprintf("killed after %v", limit);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs());
    if (ready < 0 && errno != EINTR) {
      killChild(pid);
      killed = true;
      outcome.failure = "poll: " + errnoText(errno);
      break;
    }
    // A timeout or an interrupted poll goes round again, so only the deadline check ends the
    // waiting.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output (or a read error: the exit status decides)
    outcome.output.append(buf, static_cast<std::size_t>(n));
    // The check follows the append, so output may pass kMaxOutput by up to one buffer before the
    // kill.
    if (outcome.output.size() > kMaxOutput) {
      killChild(pid);
      killed = true;
      outcome.failure = "too much output";
      break;
    }
  }
  ::close(fds[0]);

  // The output is complete; the child may still be on its way out, or hanging after it.
  int status = 0;
  // Without a kill, the exit is polled every 2 ms until the deadline; after one, waitpid blocks,
  // since SIGKILL ends the child soon.
  while (true) {
    const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      outcome.failure = "waitpid: " + errnoText(errno);
      return outcome;
    }
    if (Clock::now() >= deadline) {
      killChild(pid);
      killed = true;
      outcome.failure = base::Sprintf("killed after %v", limit);
      continue;
    }
    ::usleep(2000);
  }
  // A killed child's exit status is not consulted; failure already names the reason.
  if (killed) return outcome;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    outcome.ok = true;
  } else {
    outcome.failure = describeStatus(status);
  }
  return outcome;
}

#else  // _WIN32

namespace {

// Two calls: the first asks the UTF-16 length, the second fills the buffer; empty or unconvertible
// input gives an empty string.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return L"";
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return L"";
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Quotes one argument for the usual command-line parser of Windows programs.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Filled by the reading thread; the other thread touches out and too_much only after waiting for
// that thread to end.
struct Reader {
  HANDLE pipe = nullptr;
  std::string out;
  bool too_much = false;
};

// Reads until ReadFile fails (all writers gone, or the read cancelled), returns nothing, or the
// total passes kMaxOutput.
DWORD WINAPI readAll(LPVOID param) {
  auto* r = static_cast<Reader*>(param);
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    r->out.append(buf, n);
    if (r->out.size() > kMaxOutput) {
      r->too_much = true;
      break;
    }
  }
  return 0;
}

}  // namespace

HelperOutcome RunHelperProcess(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  HelperOutcome outcome;
  // Both ends are made inheritable here; the read end is turned back at once below.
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
  // With bInheritHandles TRUE and no list, every inheritable handle would pass down, including
  // other helpers' write ends, keeping their pipes open.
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
  // Read straight away, before the cleanup calls can overwrite it.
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
  // Reading on its own thread lets this one wait on the process with a time limit while the pipe
  // is drained, so a full pipe cannot stall the child.
  HANDLE thread = CreateThread(nullptr, 0, readAll, &reader, 0, nullptr);
  const DWORD ms = static_cast<DWORD>(limit.count());
  bool killed = false;
  // A failed thread start also ends the child at once, reported like a timeout.
  if (thread == nullptr || WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    killed = true;
    outcome.failure = base::Sprintf("killed after %v", limit);
  }
  if (thread != nullptr) {
    // The child is gone; a grandchild that kept the pipe open must not hold us.
    if (WaitForSingleObject(thread, 2000) != WAIT_OBJECT_0) {
      // Cancels the thread's blocked ReadFile so it returns and the thread can be joined.
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
  }
  CloseHandle(read_end);
  DWORD code = 1;
  // code stays 1 if the exit code cannot be fetched, so that case counts as a failure.
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (killed) return outcome;
  outcome.output = std::move(reader.out);
  // Too much output is a failure even when the helper exited with 0.
  if (reader.too_much) {
    outcome.failure = "too much output";
  } else if (code == 0) {
    outcome.ok = true;
  } else {
    outcome.failure = base::Sprintf("exit status %d", static_cast<unsigned long>(code));
  }
  return outcome;
}

#endif  // _WIN32

}  // namespace korvo::docread
