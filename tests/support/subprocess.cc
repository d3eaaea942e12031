// Child processes for end-to-end tests: posix_spawn with pipes or a terminal, no shell.
#include "support/subprocess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here because the standard headers need not declare it, and mergedEnvironment reads it
// to copy the parent's environment.
extern char** environ;

namespace korvo::test {

// The path is the KORVO_BINARY macro, fixed when this file is compiled, so each build's tests run
// that build's executable.
std::string KorvoBinary() { return KORVO_BINARY; }

namespace {

// The parent's environment with `env` laid over it, as posix_spawn wants it.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& env) {
  // The name is everything before the first '=', so a parent entry HOME=/h is dropped when env has
  // HOME and env's HOME=/s is appended instead; an entry without '=' counts as a name in full.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  return env_strings;
}

// Pointers into the strings' own buffers, ended by the null entry posix_spawn requires; `strings`
// must stay alive and unchanged until the spawn is done.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// input == nullptr: /dev/null on standard input.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string* input, const std::map<std::string, std::string>& env,
                         int interrupt_after_ms) {
  ProgramResult result;
  // in_pipe starts at -1 so that without input fds[2] below is negative and poll skips it.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // On a failed pipe the result keeps exit_code -1 and empty output.
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  // Both ends close on exec: the child keeps only its dup2 copy on descriptor 0, so once the
  // parent closes the write end the child reads end-of-file.
  if (input != nullptr && pipe2(in_pipe, O_CLOEXEC) != 0) return result;

  std::vector<std::string> env_strings = mergedEnvironment(env);
  std::vector<char*> envp = pointersTo(env_strings);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argv_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t pid;
  // posix_spawn, not posix_spawnp: there is no PATH search, so `program` must be a path; it
  // returns an error number instead of setting errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the write ends, so the reads below see end-of-file once the child and
  // anything it started have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (input != nullptr) close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (input != nullptr) close(in_pipe[1]);
    result.err = std::strerror(rc);
    return result;
  }
  // A program that ends without reading its input must not kill the test with SIGPIPE: the
  // signal is blocked on this thread while writing, and a pending one is taken back afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (input != nullptr) {
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    // Non-blocking, so a big input cannot stall the parent while the child waits for its full
    // output pipes to be drained.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    // Empty input closes the pipe at once: the child gets end-of-file and fds[2] is -1 from the
    // start.
    if (input->empty()) {
      close(in_pipe[1]);
      in_pipe[1] = -1;
    }
  }
  std::size_t written = 0;

  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts only the two output pipes: the loop ends when both are closed, whether or not all input
  // was written.
  int open_fds = 2;
  char buf[65536];
  // The interrupt's clock starts at the program's first line on standard error: on a loaded
  // machine a program still loading would otherwise be killed before it could catch the signal.
  auto started = std::chrono::steady_clock::now();
  bool interrupted = false;
  bool spoke = false;
  while (open_fds > 0) {
    int timeout = -1;
    // Until the first standard-error byte the wait is unlimited; after it poll waits only for what
    // is left, e.g. 500 ms asked and 120 elapsed gives 380.
    if (interrupt_after_ms > 0 && !interrupted && spoke) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
      if (elapsed >= interrupt_after_ms) {
        kill(pid, SIGINT);
        interrupted = true;
      } else {
        timeout = static_cast<int>(interrupt_after_ms - elapsed);
      }
    }
    int ready = poll(fds, 3, timeout);
    if (ready < 0) break;
    if (ready == 0) continue;
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(fds[2].fd, input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // EPIPE from a child that closed its input, or the last byte written, closes the pipe;
      // EAGAIN just waits for the next POLLOUT.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (i == 1 && !spoke) {
          spoke = true;
          started = std::chrono::steady_clock::now();
        }
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // Zero or an error ends that stream; the descriptor becomes -1 so poll ignores it from now
        // on.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Input still unwritten when both outputs have closed is abandoned here.
  if (fds[2].fd >= 0) close(fds[2].fd);
  if (input != nullptr) {
    const timespec no_wait{0, 0};
    // Restoring the mask with a SIGPIPE still pending would deliver it and end the test process,
    // so pending ones are consumed with a zero wait first.
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal death maps to 128 plus its number, as shells report it: SIGINT from the interrupt
  // gives 130.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, int interrupt_after_ms) {
  return runProgram(program, args, nullptr, env, interrupt_after_ms);
}

ProgramResult RunProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input,
                                  const std::map<std::string, std::string>& env,
                                  int interrupt_after_ms) {
  return runProgram(program, args, &input, env, interrupt_after_ms);
}

ProgramResult RunProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& prompt, const std::string& typed,
                                   const std::map<std::string, std::string>& env, int timeout_ms) {
  ProgramResult result;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    result.err = std::string("openpty: ") + std::strerror(errno);
    return result;
  }
  // Only the parent keeps the master end; the child gets the slave alone.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env_strings = mergedEnvironment(env);
  std::vector<char*> envp = pointersTo(env_strings);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersTo(argv_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The slave becomes the child's standard input, output and error, and its original descriptor is
  // then closed in the child.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
  posix_spawn_file_actions_addclose(&actions, slave);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's slave copy closed, no slave is open once the child ends, so the read below
  // fails and ends the loop.
  close(slave);
  if (rc != 0) {
    close(master);
    result.err = std::strerror(rc);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool answered = false;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Time is up: the child is killed, and the mapping at the end turns that into exit code 137.
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{master, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout loops back, where left is now zero or less and the kill happens.
    if (ready <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program ended and closed the terminal
    result.out.append(buf, static_cast<std::size_t>(n));
    // The search covers everything read so far, so a prompt split across two reads is still found;
    // `typed` is sent only once.
    if (!answered && result.out.find(prompt) != std::string::npos) {
      answered = true;
      if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace korvo::test
