// The file dialog on Linux: zenity, watched so a stopped run closes it.
#include "sysutil/picker.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"
#include "sysutil/platform.h"
#include "sysutil/spawn_linux.h"

namespace korvo::sysutil {
namespace {

using namespace std::chrono_literals;

// The dialog names files; a typed name that does not exist stands for its folder.
std::vector<std::string> chosenPaths(const std::vector<std::string>& lines) {
  // The set keeps the first appearance of each path and drops the later ones.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    std::error_code ec;
    std::string path = line;
    if (!std::filesystem::exists(ToPath(path), ec)) {
      // Cleaned first so a trailing slash does not make the parent the same folder: "/home/a/new
      // name" becomes "/home/a". A bare name has no parent and gives "", which is dropped.
      path = FromPath(ToPath(CleanPath(path)).parent_path());
    }
    if (path.empty() || !seen.insert(path).second) continue;
    out.push_back(path);
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> PickPaths(const Context& ctx,
                                                               std::string_view /*kind*/) {
  const auto fail = [](std::string_view cause) {
    return std::unexpected(base::Sprintf("sysutil: could not open the file dialog: %v", cause));
  };
  // The limit comes from ctx, so a 10-minute timeout or ctx stopping ends the dialog.
  const Context limited = ctx.WithTimeout(10min);
  const std::string zenity = LookPath("zenity");
  if (zenity.empty()) return fail("exec: \"zenity\": executable file not found in $PATH");

  int fds[2];
  // Both ends are close-on-exec, so programs started elsewhere in the meantime do not inherit
  // them.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ErrnoText(errno));
  // A newline separator makes SplitPickerOutput see one path per line.
  const std::vector<std::string> args = {
      "--file-selection",
      "--multiple",
      "--separator=\n",
      "--title=" + std::string(kPickerTitle),
      "--file-filter=All files | *",
      "--file-filter=Documents | *.pdf *.docx *.txt *.csv *.md",
  };
  // The parent's copy of the write end is closed right after spawning, so read() sees end-of-file
  // once zenity exits.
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
  while (true) {
    // Checked on every turn. The child is killed and reaped before the error returns, so no zombie
    // is left.
    if (limited.Cancelled()) {
      ::kill(*pid, SIGKILL);
      (void)waitChild(*pid);
      ::close(fds[0]);
      return fail(limited.Reason());
    }
    if (reading) {
      pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
      // The 100 ms poll means cancellation is noticed soon even while zenity sits idle.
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
    // Waiting starts only after the pipe is done. -2 means zenity is still running, and errno is
    // saved at once for the -1 error case.
    status = waitChild(*pid, WNOHANG);
    wait_error = errno;
    if (status != -2) break;
    (void)limited.WaitFor(50ms);
  }
  ::close(fds[0]);
  if (status == -1) return fail(ErrnoText(wait_error));
  // zenity exits with status 1 when the user cancels, which gives an empty list rather than an
  // error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
    return std::vector<std::string>{};  // cancelled
  // Any other non-zero status, or death by a signal, is an error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(exitText(status));
  return chosenPaths(SplitPickerOutput(output));
}

}  // namespace korvo::sysutil
