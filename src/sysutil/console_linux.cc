// The console on Linux: termios, with the signal handlers that put echo back.
#include "sysutil/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "base/context.h"

namespace korvo::sysutil {
namespace {

// The terminal's settings while echo is off, for a signal that ends the process meanwhile.
termios g_saved_termios{};
// Nonzero only while tcsetattr has really turned echo off, so the handler restores the terminal
// only when there is something to undo; sig_atomic_t and volatile because a signal handler reads
// it.
volatile sig_atomic_t g_echo_off = 0;

// Runs as the signal handler: it puts the saved settings back, then returns the signal to its
// default action and raises it again, so the process still ends as that signal would have ended
// it.
void restoreEchoAndReraise(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void CancelOnInterrupt(const Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the thread starts, so the new thread inherits the mask too; sigwait takes only
  // blocked signals, and threads started later inherit it from this one.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The thread waits for one signal, cancels ctx and ends; a later SIGINT or SIGTERM is not waited
  // for again here.
  std::thread([ctx, set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) ctx.Cancel(sig == SIGINT ? "interrupted" : "terminated");
  }).detach();
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

std::string ReadLineWithoutEcho(const std::string& prompt) {
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous[std::size(kSignals)] = {};
  // Fails when standard input is not a terminal; then no handler is installed and no mode is
  // changed, and the line is read as it comes.
  const bool have_settings = tcgetattr(STDIN_FILENO, &g_saved_termios) == 0;
  if (have_settings) {
    struct sigaction restore {};
    restore.sa_handler = restoreEchoAndReraise;
    sigemptyset(&restore.sa_mask);
    // The handlers go in before echo goes off, so there is no moment with echo off and no handler
    // to restore it.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &restore, &previous[i]);
    }
    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts a new line
    // TCSAFLUSH drops input typed before this point and not yet read, so it cannot end up in the
    // secret.
    g_echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  std::cerr << prompt << std::flush;
  std::string line;
  std::getline(std::cin, line);
  if (have_settings) {
    // The terminal is restored before the previous handlers come back, so a signal in between
    // still finds echo handled.
    if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &previous[i], nullptr);
    }
  }
  return line;
}

}  // namespace korvo::sysutil

namespace korvo::sysutil {

std::expected<Fd, std::string> TakeStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
  const int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(ErrnoText(errno));
  Fd out(copy);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return std::unexpected(ErrnoText(errno));
  return out;
}

std::expected<std::size_t, int> ReadStandardInput(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace korvo::sysutil
