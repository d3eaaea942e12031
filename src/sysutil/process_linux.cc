// Starting programs on Linux: posix_spawn with a clean signal state, pipes and poll.
#include "sysutil/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <execinfo.h>
#include <expected>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "sysutil/files.h"
#include "sysutil/paths.h"
#include "sysutil/spawn_linux.h"

// environ is the process environment array that POSIX declares without a header; spawnProgram and
// RunCaptured pass it to posix_spawn so children get this process's environment, and
// CurrentEnvironment reads it.
extern char** environ;

namespace korvo::sysutil {
namespace {

// Captured output beyond this is not an answer any helper gives.
constexpr std::size_t kMaxCaptured = std::size_t{1} << 30;

// Builds RunCaptured's failure text from a waitpid status, e.g. "exit status 3" for a normal exit
// or "ended by signal 9" for a kill; any other state gets the fallback text.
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

using Clock = std::chrono::steady_clock;

// The spawn attributes and file actions, released on every path out.
struct SpawnSetup {
  // Both objects are initialised in the constructor and destroyed in the destructor, so each early
  // return in RunProgram still releases them.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Copying is deleted because each initialised object must be destroyed exactly once, and a copy
  // would destroy it twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One output stream of the child being read.
struct Stream {
  // The read end of the pipe; RunProgram resets it on end of file or a read error, and that reset
  // is how open() reports the stream as finished.
  Fd fd;
  // Where the bytes read are appended: result.out or result.err of the SpawnResult being built.
  std::string* text = nullptr;
  bool open() const { return fd.Valid(); }
};

}  // namespace

// Builds argv with name (not the looked-up file) as argv[0], then args, and starts file with this
// process's environment. Standard input comes from in_fd or /dev/null, standard output from out_fd
// or /dev/null, and standard error always goes to /dev/null. Gives the pid, or the system's reason
// as text.
std::expected<pid_t, std::string> spawnProgram(const std::string& file, const std::string& name,
                                               const std::vector<std::string>& args, int out_fd,
                                               bool own_session, int in_fd) {
  // The strings are copied because posix_spawn takes non-const char pointers; owned must outlive
  // the posix_spawn call, since argv points into it.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(name);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto descriptor 0 gives the child a copy without close-on-exec, so a pipe end made with
  // O_CLOEXEC still reaches it.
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
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask and default handlers for these signals mean a signal blocked or ignored in this
  // process does not carry over into the child, where an ignored SIGPIPE would otherwise survive
  // exec.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session takes the child out of this process's session and process group, so signals sent
  // to that group do not reach StartDetached's children.
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno, so err is what goes to
  // ErrnoText.
  const int err = posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(ErrnoText(err));
  return pid;
}

// Waits for the child; gives its wait status, or -1 when it cannot be waited for.
int waitChild(pid_t pid, int options) {
  int status = 0;
  // Gives the wait status when pid is reaped, -2 when WNOHANG finds it still running, and -1 for
  // any error other than EINTR; EINTR retries, so a signal during the wait is not a failure.
  while (true) {
    const pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) return status;
    if (r == 0) return -2;  // still running (WNOHANG)
    if (errno != EINTR) return -1;
  }
}

// RunProgram calls this only with the status of a reaped child, which either exited or was ended
// by a signal; the signal case uses the C library's description from sigdescr_np.
std::string exitText(int status) {
  if (WIFSIGNALED(status)) return base::Sprintf("signal: %s", sigdescr_np(WTERMSIG(status)));
  return base::Sprintf("exit status %d", WEXITSTATUS(status));
}

// The PATH lookup comes first so a missing program gives a clear error. The child runs in a
// session of its own with all three streams on /dev/null, and a detached thread waits for it so
// its exit is reaped.
Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string file = LookPath(program);
  if (file.empty()) {
    return Fail(base::Sprintf("sysutil: could not start %q: %v", program,
                              "executable file not found in $PATH"));
  }
  // program, not the looked-up file, becomes argv[0], so the child sees the name it was started
  // by.
  auto pid = spawnProgram(file, program, args, -1, /*own_session=*/true);
  if (!pid) return Fail(base::Sprintf("sysutil: could not start %q: %v", program, pid.error()));
  // Creating a std::thread throws std::system_error when no thread is available; the child has
  // already started by then, so that case still reports success.
  try {
    std::thread([p = *pid] {
      try {
        (void)waitChild(p);
      } catch (...) {
        // Nothing to do: a wait does not throw, and an escaping exception would end the process.
      }
    }).detach();
  } catch (const std::system_error&) {
    // Nothing to do: with no thread to spare the child stays a zombie until this process ends,
    // which is harmless.
  }
  return {};
}

std::expected<PipedChild, PipedStartError> StartPiped(const std::string& program,
                                                      const std::vector<std::string>& args) {
  const std::string file = LookPath(program);
  if (file.empty()) {
    return std::unexpected(PipedStartError{false, "executable file not found in $PATH"});
  }
  // O_CLOEXEC on both ends keeps programs spawned elsewhere at the same time from inheriting them;
  // the read end reaches this child only through spawnProgram's dup2.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(PipedStartError{true, ErrnoText(errno)});
  }
  // The read end is closed in this process whether the spawn worked or not; the child holds its
  // own copy, so the caller's write end is the only writer left.
  auto pid = spawnProgram(file, program, args, -1, /*own_session=*/false, fds[0]);
  ::close(fds[0]);
  if (!pid) {
    ::close(fds[1]);
    return std::unexpected(PipedStartError{false, pid.error()});
  }
  // The caller owns the write end and must hand the child to WaitPiped, which reaps the process
  // and closes the write end.
  return PipedChild{.process = *pid, .input = fds[1]};
}

// child is reset to the empty state afterwards, so a second call gives -1 without waiting or
// closing anything.
int WaitPiped(PipedChild& child) {
  int status = child.process > 0 ? waitChild(static_cast<pid_t>(child.process)) : -1;
  if (child.input >= 0) ::close(static_cast<int>(child.input));
  child = PipedChild{};
  // A -1 or -2 from waitChild, or a child ended by a signal, gives -1; an exit with code 3 gives
  // 3.
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Unlike RunProgram, this does no PATH lookup, passes this process's environment, reads only
// standard output, and enforces a wall-clock limit instead of a context.
CapturedRun RunCaptured(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  CapturedRun outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.failure = "pipe: " + ErrnoText(errno);
    return outcome;
  }
  // Only the write end is copied onto standard output; the O_CLOEXEC originals of both ends close
  // at exec.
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
  // Process group 0 makes the child lead a new group whose id is its pid, which is the group
  // killGroup's kill(-pid) reaches.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The write end is closed right after the spawn so that end of file on fds[0] comes once the
  // child and anything it started have closed their copies.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    outcome.failure = base::Sprintf("could not start %q: %v", program, ErrnoText(spawned));
    return outcome;
  }

  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + limit;
  // Caps each poll at one second and gives 0 once the deadline has passed; e.g. 3500 ms left gives
  // 1000, so the deadline check at the top of the loop runs at least once a second.
  const auto remainingMs = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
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
    // An EINTR falls through to the ready <= 0 check, which loops back to the deadline check.
    if (ready < 0 && errno != EINTR) {
      killGroup(pid);
      killed = true;
      outcome.failure = "poll: " + ErrnoText(errno);
      break;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output (or a read error: the exit status decides)
    outcome.output.append(buf, static_cast<std::size_t>(n));
    // The check comes after the append, so the output can end up to one 65536-byte buffer past 1
    // GiB before the kill.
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
  // After end of file the child may not have exited yet. Without a kill it is polled with WNOHANG
  // every 2 ms until the deadline, after which it is killed and the wait blocks.
  while (true) {
    const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    // A waitpid error returns with the collected output but ok left false.
    if (done < 0) {
      outcome.failure = "waitpid: " + ErrnoText(errno);
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      killGroup(pid);
      killed = true;
      outcome.failure = base::Sprintf("killed after %v", limit);
      continue;
    }
    ::usleep(2000);
  }
  // After a kill, the failure text set by whichever step killed stays, ok stays false, and the
  // output read so far is kept.
  if (killed) return outcome;
  // e.g. an exit with code 2 fails with "exit status 2".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    outcome.ok = true;
  } else {
    outcome.failure = describeStatus(status);
  }
  return outcome;
}

// Only the display name is used, e.g. ":1"; an unset or empty DISPLAY falls back to ":0".
ScreenGrab WholeScreenGrab() {
  std::string display = Getenv("DISPLAY");
  if (display.empty()) display = ":0";
  return {"x11grab", display};
}

// Each entry is split at its first '=', so "A=b=c" gives name "A" and value "b=c"; entries with no
// '=' or an empty name are skipped.
Environment CurrentEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Both pipes carry O_CLOEXEC, and Stream and Fd own the ends, so each early return closes whatever
// was opened, including the first pipe when the second fails.
SpawnResult RunProgram(const Context& ctx, const std::string& path,
                       const std::vector<std::string>& args, const SpawnOptions& options) {
  SpawnResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.start_error = "pipe: " + ErrnoText(errno);
    return result;
  }
  Stream out{Fd(out_pipe[0]), &result.out};
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.start_error = "pipe: " + ErrnoText(errno);
    return result;
  }
  Stream err{Fd(err_pipe[0]), &result.err};
  Fd err_write(err_pipe[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears O_CLOEXEC on the copies the program keeps.
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.Get(), STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Same clean signal state as spawnProgram: nothing blocked, and default handling for these
  // signals in the child.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Group 0 makes the child lead a new group keyed by its pid, so killGroup also reaches what it
  // starts.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(path);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets exactly options.env as "NAME=value" strings, kept alive in env_text while envp
  // points into them.
  std::vector<std::string> env_text;
  env_text.reserve(options.env.size());
  for (const auto& [name, value] : options.env) {
    std::string entry = name;
    entry += '=';
    entry += value;
    env_text.push_back(std::move(entry));
  }
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The write ends must be closed here; while this process holds them, the reads below would never
  // see end of file.
  out_write.Reset();
  err_write.Reset();
  if (spawned != 0) {
    result.start_error = ErrnoText(spawned);
    return result;
  }
  result.started = true;

  // reaped means waitpid has collected the child, so it must not be waited for again.
  bool stopped = false;  // we killed it
  bool reaped = false;
  int status = 0;
  // Once the program has ended, children it left behind may still hold the pipes open; what
  // they write in this grace period is kept, then reading stops.
  std::optional<Clock::time_point> drain_until;
  char buf[65536];
  // Kills the group and records why in result.status; after it, the wait below blocks until the
  // killed child is reaped.
  auto stop = [&](std::string why) {
    killGroup(pid);
    stopped = true;
    result.status = std::move(why);
  };

  // Runs while either stream is open. Each pass checks the context, reaps the child without
  // blocking, and polls the open streams for at most 20 ms.
  while (out.open() || err.open()) {
    if (ctx.Cancelled()) {
      result.cancelled = true;
      stop("stopped: " + ctx.Reason());
      break;
    }
    if (!reaped) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      // Reaping starts a 200 ms drain: a child that exits while a background child of its own
      // still holds stdout ends the loop 200 ms later instead of hanging.
      if (r == pid) {
        reaped = true;
        drain_until = Clock::now() + std::chrono::milliseconds(200);
      }
    }
    if (drain_until && Clock::now() >= *drain_until) break;

    pollfd fds[2];
    Stream* streams[2];
    nfds_t n = 0;
    // Only open streams are polled, so n is 1 or 2; the loop condition guarantees at least one.
    for (Stream* s : {&out, &err}) {
      if (!s->open()) continue;
      fds[n] = pollfd{s->fd.Get(), POLLIN, 0};
      streams[n] = s;
      ++n;
    }
    // The 20 ms timeout bounds how late a cancellation or the drain deadline is noticed.
    const int ready = ::poll(fds, n, 20);
    if (ready < 0) {
      if (errno == EINTR) continue;
      stop("poll: " + ErrnoText(errno));
      break;
    }
    bool over = false;
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes that
      // stream.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        streams[i]->fd.Reset();
        continue;
      }
      std::string& text = *streams[i]->text;
      // room is what is left under output_limit; e.g. a limit of 100 with 90 bytes kept and 30
      // read keeps 10 and sets over.
      const std::size_t room = options.output_limit - std::min(options.output_limit, text.size());
      text.append(buf, std::min(room, static_cast<std::size_t>(got)));
      if (static_cast<std::size_t>(got) > room) over = true;
    }
    // Both streams are read in the pass before stopping, so bytes already read from either are
    // kept.
    if (over) {
      result.too_much_output = true;
      stop(base::Sprintf("stopped: more than %d bytes of output", options.output_limit));
      break;
    }
  }
  // With the read ends closed, further writes by the program get SIGPIPE, which the spawn set to
  // its default action.
  out.fd.Reset();
  err.fd.Reset();

  // Both streams are closed; the program may still be running (it closed them itself), so the
  // wait keeps watching the context.
  while (!reaped) {
    // The wait blocks only after a kill; otherwise it uses WNOHANG with a 1 ms sleep, so a
    // cancellation can still stop a program that closed its streams but kept running.
    const pid_t r = ::waitpid(pid, &status, stopped ? 0 : WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result.status = "waitpid: " + ErrnoText(errno);
      return result;
    }
    if (ctx.Cancelled()) {
      result.cancelled = true;
      stop("stopped: " + ctx.Reason());
      continue;
    }
    ::usleep(1000);
  }
  // A stopped program leaves exit_code at -1 and ok false, with status holding the stop reason.
  if (stopped) return result;
  // e.g. an exit with code 0 gives status "exit status 0", exit_code 0 and ok true; a signal gives
  // "signal: ..." with exit_code -1.
  result.status = exitText(status);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    result.ok = result.exit_code == 0;
  }
  return result;
}

// argv[0] is the path itself, and the const_cast is needed because execv takes char pointers.
// execv returns only on failure, leaving errno, which becomes the system's message.
std::string ReplaceProcess(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return std::error_code(errno, std::generic_category()).message();
}

// backtrace keeps at most 48 return addresses, this function's frame included; if
// backtrace_symbols returns null, each line shows "?".
std::string CallStack() {
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += symbols ? symbols[i] : "?";
    out += "\n";
  }
  std::free(static_cast<void*>(symbols));  // one block for the array and its texts
  return out;
}

// Compares each process's /proc/<pid>/comm in lower case against the first 15 bytes of image; e.g.
// a 20-character image matches any process whose name is its first 15 characters.
bool IsProgramRunning(std::string_view image) {
  const std::string want = base::ToLowerASCII(image);
  auto procs = ListFolder("/proc");
  if (!procs) return false;
  for (const FolderEntry& e : *procs) {
    // Only all-digit names in /proc are process directories; names such as "self" are skipped.
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel keeps the first 15 bytes of the name, with a line end after them.
    auto comm = ReadHead("/proc/" + e.name + "/comm", 64);
    // A process that ends between the listing and the read gives no comm and is skipped.
    if (!comm) continue;
    std::string name{base::TrimSpace(*comm)};
    if (base::ToLowerASCII(name) == want.substr(0, 15)) return true;
  }
  return false;
}

}  // namespace korvo::sysutil
