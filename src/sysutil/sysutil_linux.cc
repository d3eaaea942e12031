// The operating-system layer on Linux: XDG folders, PATH look-up, posix_spawn launches, xdg-open
// and zenity.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/context.h"
#include "base/fileio.h"
#include "base/format.h"
#include "base/text.h"
#include "sysutil/browser.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/picker.h"
#include "sysutil/platform.h"
#include "sysutil/process.h"

extern char** environ;

namespace korvo::sysutil {
namespace {

using namespace std::chrono_literals;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// The variable's trimmed value, "" when unset.
std::string envTrimmed(const char* name) { return std::string(base::TrimSpace(Getenv(name))); }

// An XDG base folder: the variable when it holds an absolute path, else home + fallback.
std::string xdgDir(const char* name, std::string_view fallback) {
  std::string v = envTrimmed(name);
  // Only an absolute value counts; a relative one is treated as unset. With XDG_CONFIG_HOME="cfg"
  // and home "/home/u" the result is "/home/u/.config". With no home at all the result is ""
  // rather than a relative folder.
  if (!v.empty() && v.front() == '/') return v;
  const std::string home = HomeDir();
  if (home.empty()) return "";
  return FromPath(ToPath(home) / ToPath(fallback));
}

// Both a regular file and execute permission for the real user are needed, so a searchable
// directory does not count. stat follows symlinks, so a link to a program counts and a broken link
// does not.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Starts file with the arguments; standard input and error on /dev/null, standard output on
// out_fd (or /dev/null when it is -1). The signal mask and the handling of the common signals
// start afresh, whatever this process changed.
std::expected<pid_t, std::string> spawnProgram(const std::string& file, const std::string& name,
                                               const std::vector<std::string>& args, int out_fd,
                                               bool own_session, int in_fd = -1) {
  // The strings are copied into a vector that outlives the posix_spawn call, because argv only
  // holds pointers into their buffers. argv[0] is name, not file, so the child sees the name it
  // was asked for under.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(name);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends made in this file carry O_CLOEXEC. dup2 onto descriptor 0 gives a copy without
  // that flag, so only the copy survives exec and the original closes.
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // Standard error always goes to /dev/null, so a helper's warnings never reach this process's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask unblocks every signal in the child; otherwise it would keep whatever the calling
  // thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // These six go back to their default action; a signal this process ignores, such as SIGPIPE,
  // would otherwise stay ignored across exec.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session detaches the child from this process's terminal and process group, so a hang-up
  // or Ctrl-C aimed at this process does not reach it.
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so file must already be a path, such as one from LookPath.
  // Its return value is the error number itself, and the attribute and action objects are
  // destroyed whether or not it succeeded.
  const int err = posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(errnoText(err));
  return pid;
}

// Waits for the child; gives its wait status, or -1 when it cannot be waited for.
int waitChild(pid_t pid, int options = 0) {
  int status = 0;
  while (true) {
    // EINTR means a signal arrived before the child changed state, so the wait is retried. Any
    // other error, such as a pid that is not our child or was already reaped, gives -1.
    const pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) return status;
    if (r == 0) return -2;  // still running (WNOHANG)
    if (errno != EINTR) return -1;
  }
}

std::string exitText(int status) {
  // A death by signal is reported by the signal's description; every other status is reported by
  // its exit code.
  if (WIFSIGNALED(status)) return base::Sprintf("signal: %s", sigdescr_np(WTERMSIG(status)));
  return base::Sprintf("exit status %d", WEXITSTATUS(status));
}

// The dialog names files; a typed name that does not exist stands for its folder.
std::vector<std::string> chosenPaths(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    std::error_code ec;
    std::string path = line;
    // An error from exists, for example no permission on a parent folder, also counts as not
    // existing. A missing "/home/u/docs/new.txt" becomes "/home/u/docs".
    if (!std::filesystem::exists(ToPath(path), ec)) {
      path = FromPath(ToPath(CleanPath(path)).parent_path());
    }
    // The first occurrence keeps its place. Later duplicates, such as one folder reached from
    // several typed names, are dropped, and so are empty results.
    if (path.empty() || !seen.insert(path).second) continue;
    out.push_back(path);
  }
  return out;
}

// Top-level folders of the system; a path counts as inside one only at a component boundary.
constexpr std::string_view kSystemDirs[] = {"/etc",   "/usr",   "/bin",    "/sbin", "/lib",
                                            "/lib32", "/lib64", "/libx32", "/boot", "/proc",
                                            "/sys",   "/dev",   "/run",    "/var",  "/snap"};

bool underSystemDir(const std::string& absolute) {
  if (absolute == "/") return true;
  for (std::string_view dir : kSystemDirs) {
    if (absolute == dir) return true;
    // The separator check lets "/usr/share" match "/usr" while "/usrx" does not. "/" itself is
    // matched above, because it would prefix everything.
    if (absolute.size() > dir.size() && absolute.starts_with(dir) && absolute[dir.size()] == '/') {
      return true;
    }
  }
  return false;
}

// Captured output beyond this is not an answer any helper gives.
constexpr std::size_t kMaxCaptured = std::size_t{1} << 30;

// Unlike exitText, a signal is reported by number. A status that is neither an exit nor a signal,
// such as a stopped child, gets the generic text.
std::string describeStatus(int status) {
  if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Sprintf("ended by signal %d", WTERMSIG(status));
  return "ended abnormally";
}

// Kills the child's whole process group, so a program that is a script takes its own children
// with it.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

// The name is copied because getenv needs a NUL-terminated string; an unset variable and an empty
// one both give "".
std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? "" : v;
}

std::string ProgramPath() {
  std::error_code ec;
  // /proc/self/exe is a symlink to the running executable; any error reading it, such as /proc not
  // being mounted, gives "".
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return FromPath(exe);
}

std::string HomeDir() {
  // HOME wins when it holds anything but blanks; only otherwise is the password database asked.
  std::string home = envTrimmed("HOME");
  if (!home.empty()) return home;
  // The passwd strings get a fixed 16 KiB buffer. Any failure of getpwuid_r, including an entry
  // too large for the buffer, or a missing entry, gives "".
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string ConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::string LocalAppDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

std::string DesktopDir() {
  const std::string home = HomeDir();
  if (home.empty()) return "";
  const std::string config = ConfigDir();
  // If user-dirs.dirs cannot be read, or no line gives a usable value, the result falls back to
  // home/Desktop.
  if (auto text = base::ReadFile(FromPath(ToPath(config) / "user-dirs.dirs"))) {
    for (const std::string& raw : base::Split(*text, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (!line.starts_with("XDG_DESKTOP_DIR=")) continue;
      std::string_view value = line.substr(std::string_view("XDG_DESKTOP_DIR=").size());
      // One pair of surrounding double quotes is stripped, so "$HOME/Schreibtisch" becomes
      // $HOME/Schreibtisch.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      std::string dir;
      // Only a leading $HOME or an absolute path is understood. With home "/home/u", "$HOME/Desk"
      // becomes "/home/u/Desk", while "$HOMEX" or any other variable leaves dir empty so the next
      // line is tried.
      if (value == "$HOME" || value.starts_with("$HOME/")) {
        dir = home + std::string(value.substr(5));
      } else if (value.starts_with("/")) {
        dir = std::string(value);
      }
      if (!dir.empty()) return CleanPath(dir);
    }
  }
  return FromPath(ToPath(home) / "Desktop");
}

bool IsSystemDir(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(ToPath(path), ec);
  if (ec) return false;
  // The path is tested as written (made absolute and cleaned) and again with symlinks resolved, so
  // a link from the home folder into /usr also counts. If resolving fails, only the lexical answer
  // stands.
  if (underSystemDir(CleanPath(FromPath(absolute)))) return true;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  return !ec && underSystemDir(CleanPath(FromPath(resolved)));
}

bool IsWritableDir(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // Creating entries in a directory needs both write and search permission; access checks these
  // against the real user id.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(p.c_str(), W_OK | X_OK) == 0;
}

Status MakeDirs(std::string_view path) {
  std::filesystem::path partial;
  // Directories are created one component at a time from the top. For "/a/b", mkdir runs on "/a"
  // and then on "/a/b", each with mode 0755 before the umask.
  for (const std::filesystem::path& part : ToPath(CleanPath(path))) {
    partial /= part;
    // Root and dot components only extend the partial path and are never passed to mkdir.
    if (part == "/" || part == "." || part == "..") continue;
    // EEXIST is tolerated so that existing parents pass. An existing plain file gives the same
    // error, which is why the final stat is needed.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail("mkdir " + FromPath(partial) + ": " + errnoText(errno));
    }
  }
  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("mkdir " + FromPath(partial) + ": " + errnoText(ENOTDIR));
  }
  return {};
}

std::string LookPath(std::string_view name) {
  if (name.empty()) return "";
  // A name with a slash is used as it stands, relative to the current folder when not absolute,
  // and is never searched for on PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string direct(name);
    return isExecutableFile(direct) ? direct : "";
  }
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path == nullptr ? "" : path, ":")) {
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current folder; the first
    // executable match in PATH order wins.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string file = LookPath(program);
  if (file.empty()) {
    return Fail(base::Sprintf("sysutil: could not start %q: %v", program,
                              "executable file not found in $PATH"));
  }
  // Output goes to /dev/null (-1), and the child gets its own session, detached from this
  // process's terminal.
  auto pid = spawnProgram(file, program, args, -1, /*own_session=*/true);
  if (!pid) return Fail(base::Sprintf("sysutil: could not start %q: %v", program, pid.error()));
  try {
    // A detached thread per child reaps it with a blocking wait, so the exited child leaves no
    // zombie and the caller never has to wait.
    std::thread([p = *pid] {
      try {
        (void)waitChild(p);
      } catch (...) {  // nothing in a wait throws; an escaping exception would end the process
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this process ends, which is harmless.
  }
  return {};
}

std::expected<PipedChild, PipedStartError> StartPiped(const std::string& program,
                                                      const std::vector<std::string>& args) {
  const std::string file = LookPath(program);
  if (file.empty()) {
    return std::unexpected(PipedStartError{false, "executable file not found in $PATH"});
  }
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other child started meanwhile; only the copy made on the
  // child's standard input survives exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(PipedStartError{true, errnoText(errno)});
  }
  // The read end becomes the child's standard input, and the parent closes its own copy straight
  // away. The write end is what the caller gets as input, and once the child exits, writes to it
  // fail instead of blocking.
  auto pid = spawnProgram(file, program, args, -1, /*own_session=*/false, fds[0]);
  ::close(fds[0]);
  if (!pid) {
    ::close(fds[1]);
    // The flag in PipedStartError is set only when the pipe itself could not be made. A spawn
    // failure leaves it false and closes the write end, so nothing leaks.
    return std::unexpected(PipedStartError{false, pid.error()});
  }
  return PipedChild{.process = *pid, .input = fds[1]};
}

int WaitPiped(PipedChild& child) {
  // A process id of 0 or less means no wait is attempted, and the result is -1.
  int status = child.process > 0 ? waitChild(static_cast<pid_t>(child.process)) : -1;
  if (child.input >= 0) ::close(static_cast<int>(child.input));
  // Resetting to a default PipedChild drops the descriptor just closed, so it cannot be closed
  // twice through this object.
  child = PipedChild{};
  // Death by a signal, or a failed wait, gives -1; otherwise the result is the child's exit code,
  // 0 to 255.
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

CapturedRun RunCaptured(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  CapturedRun outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.failure = "pipe: " + errnoText(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);  // dup2 clears O_CLOEXEC
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new process group whose id is its pid. This is what
  // lets killGroup reach the helper's own children through kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // program is not looked up on PATH here: posix_spawn takes it as a path, relative to the current
  // folder unless absolute.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    outcome.failure = base::Sprintf("could not start %q: %v", program, errnoText(spawned));
    return outcome;
  }

  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + limit;
  const auto remainingMs = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The poll timeout is the time left before the deadline, capped at one second. With 2500 ms
    // left it is 1000, with 300 ms left it is 300, and after the deadline it is 0.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0;
  };
  bool killed = false;
  char buf[65536];
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      killGroup(pid);
      killed = true;
      outcome.failure = base::Sprintf("killed after %v", limit);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs());
    // EINTR just repeats the loop; any other poll error gives up and kills the helper's group.
    if (ready < 0 && errno != EINTR) {
      killGroup(pid);
      killed = true;
      outcome.failure = "poll: " + errnoText(errno);
      break;
    }
    // A ready count of 0 is a poll timeout, after which the loop checks the deadline again.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output (or a read error: the exit status decides)
    outcome.output.append(buf, static_cast<std::size_t>(n));
    // The cap is 1 GiB (1 << 30 bytes). Going past it kills the group and marks a failure, and
    // what was read so far stays in output.
    if (outcome.output.size() > kMaxCaptured) {
      killGroup(pid);
      killed = true;
      outcome.failure = "too much output";
      break;
    }
  }
  ::close(fds[0]);

  // The output is complete; the child may still be on its way out, or hanging after it.
  int status = 0;
  while (true) {
    // After a kill the wait blocks, since SIGKILL ends the child. Otherwise WNOHANG keeps the
    // deadline in force for a child that closed its output but has not exited.
    const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      outcome.failure = "waitpid: " + errnoText(errno);
      return outcome;
    }
    // If the deadline passes here, the group is killed and the next round of the loop waits
    // blocking.
    if (std::chrono::steady_clock::now() >= deadline) {
      killGroup(pid);
      killed = true;
      outcome.failure = base::Sprintf("killed after %v", limit);
      continue;
    }
    ::usleep(2000);
  }
  // Every kill has already set failure, and ok stays false even when output was read.
  if (killed) return outcome;
  // Only exit code 0 sets ok. A non-zero code or a signal fills failure through describeStatus,
  // and output keeps whatever the helper printed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    outcome.ok = true;
  } else {
    outcome.failure = describeStatus(status);
  }
  return outcome;
}

std::string findEdge() {
  // The first of these two names found on PATH wins.
  for (std::string_view name : {"microsoft-edge", "microsoft-edge-stable"}) {
    std::string found = LookPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

std::string findBrowser() {
  // Chromium-family browsers are tried in this order, and the first one found on PATH is used.
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome",
                                "google-chrome-stable", "microsoft-edge"}) {
    std::string found = LookPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

Status openCheckedAddress(const std::string& address) {
  // An application window without browser frame when a Chromium-family browser is there.
  const std::string browser = findBrowser();
  // --app opens the address in a window of its own. Without any such browser, xdg-open passes it
  // to the desktop's default handler.
  if (!browser.empty()) return StartDetached(browser, {"--app=" + address});
  return StartDetached("xdg-open", {address});
}

Status RevealFile(const std::string& path) {
  std::error_code ec;
  // If the path cannot be made absolute, the cleaned path is used as it is. Only the parent folder
  // is opened; the file itself is not selected.
  std::filesystem::path absolute = std::filesystem::absolute(ToPath(CleanPath(path)), ec);
  if (ec) absolute = ToPath(CleanPath(path));
  std::string folder = FromPath(absolute.parent_path());
  // A bare file name has an empty parent, so the current folder is opened instead.
  if (folder.empty()) folder = ".";
  return StartDetached("xdg-open", {folder});
}

std::expected<std::vector<std::string>, std::string> PickPaths(const Context& ctx,
                                                               std::string_view /*kind*/) {
  const auto fail = [](std::string_view cause) {
    return std::unexpected(base::Sprintf("sysutil: could not open the file dialog: %v", cause));
  };
  // The dialog gives up after ten minutes even when ctx has no deadline of its own.
  const Context limited = ctx.WithTimeout(10min);
  const std::string zenity = LookPath("zenity");
  if (zenity.empty()) return fail("exec: \"zenity\": executable file not found in $PATH");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoText(errno));
  // The dialog prints one path per line and allows several selections; the second filter shows
  // only the listed document types.
  const std::vector<std::string> args = {
      "--file-selection",
      "--multiple",
      "--separator=\n",
      "--title=" + std::string(kPickerTitle),
      "--file-filter=All files | *",
      "--file-filter=Documents | *.pdf *.docx *.txt *.csv *.md",
  };
  // zenity's standard output is the pipe's write end. The parent's copy is closed next, so end of
  // file arrives only when zenity exits.
  auto pid = spawnProgram(zenity, "zenity", args, fds[1], /*own_session=*/false);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }

  std::string output;
  bool reading = true;
  int status = -2;
  int wait_error = 0;
  // The loop has two phases: read until end of output, then poll for the exit status. Cancellation
  // is checked at the top of every round, about every 100 ms while reading and every 50 ms while
  // waiting.
  while (true) {
    if (limited.Cancelled()) {
      ::kill(*pid, SIGKILL);
      (void)waitChild(*pid);
      ::close(fds[0]);
      return fail(limited.Reason());
    }
    if (reading) {
      pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready > 0) {
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
          output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          reading = false;
        }
      } else if (ready < 0 && errno != EINTR) {
        reading = false;
      }
      continue;
    }
    // With WNOHANG, waitChild gives -2 while zenity still runs, which keeps the loop going.
    status = waitChild(*pid, WNOHANG);
    wait_error = errno;
    if (status != -2) break;
    (void)limited.WaitFor(50ms);
  }
  ::close(fds[0]);
  if (status == -1) return fail(errnoText(wait_error));
  // zenity exits with 1 when the user cancels or closes the dialog, and that is reported as no
  // choice rather than as an error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
    return std::vector<std::string>{};  // cancelled
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(exitText(status));
  // The lines pass through chosenPaths, so missing typed names become their folders and duplicates
  // are dropped.
  return chosenPaths(SplitPickerOutput(output));
}

}  // namespace korvo::sysutil
