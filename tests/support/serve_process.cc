// The real korvo serve program in the background.
#include "support/serve_process.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/raw_http.h"

// The parent's environment is read through this to build the child's.
extern char** environ;

namespace korvo::test {

ServeProcess::ServeProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvo-serve-err-XXXXXX";
  int err_fd = ::mkstemp(tmpl.data());
  // If the standard error file cannot be made, nothing is spawned, pid_ stays -1 and Started() is
  // false.
  if (err_fd < 0) return;
  err_path_ = tmpl;

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    std::size_t eq = kv.find('=');
    // Entries without '=' are skipped.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An empty value removes the variable, so a variable cannot be passed as empty.
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_strings and argv_strings, which stay alive until after
  // posix_spawn.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's input and output go to /dev/null, and its standard error is a copy of the
  // temporary file's descriptor.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  // posix_spawn uses the program path as given and does not search PATH. On failure pid_ stays -1.
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    pid_ = pid;
  }
  // The parent closes its own copy of the file. The child keeps the copy it was given as
  // descriptor 2.
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_fd);
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    // SIGTERM gets up to five seconds. A child that ends by a signal is still reaped, so SIGKILL
    // and the blocking wait happen only when it has not ended.
    if (WaitExit(5000) == -1 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  // The standard error file is removed with the object, so Err() must be read before then.
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

bool ServeProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  // Waits without blocking. Once the child is reaped, reaped_ keeps every later call false.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool ServeProcess::WaitHealthy(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checking Running() first makes a program that has ended fail at once instead of waiting out
    // the deadline.
    if (!Running()) return false;
    // Each probe is a fresh request with its own ten-second limit, so one slow probe can run past
    // timeout_ms.
    if (Send(port, "GET", "/health").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServeProcess::WaitExit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A child that was already reaped skips the loop and returns its stored status.
  while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ending by a signal also gives -1, like a timeout.
  if (!reaped_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

std::string ServeProcess::Err() const {
  // Gives "" when the file was never made or cannot be opened.
  std::ifstream in(err_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace korvo::test
