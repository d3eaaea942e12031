// The console on Windows: the console input mode, with a handler that puts echo back on Ctrl+C.
#include "sysutil/win32_internal.h"
// windows.h first: these need its types.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <io.h>
#include <iostream>
#include <string>

#include "base/context.h"
#include "sysutil/console.h"

namespace korvo::sysutil {
namespace {

HANDLE g_input = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;
volatile LONG g_echo_off = 0;

BOOL WINAPI restoreEcho(DWORD /*event*/) {
  if (g_echo_off != 0) SetConsoleMode(g_input, g_saved_mode);
  return FALSE;  // the default handler still ends the program
}

// The context Ctrl+C cancels; set once, read by the handler thread the system starts.
std::atomic<const Context*> g_interrupt_ctx{nullptr};

BOOL WINAPI cancelOnEvent(DWORD event) {
  const Context* ctx = g_interrupt_ctx.load();
  if (ctx == nullptr) return FALSE;
  ctx->Cancel(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? "interrupted" : "terminated");
  return TRUE;
}

}  // namespace

void CancelOnInterrupt(const Context& ctx) {
  // Kept for the life of the process, as the handler may run at any time until it ends.
  g_interrupt_ctx.store(new Context(ctx));
  SetConsoleCtrlHandler(cancelOnEvent, TRUE);
}

bool StdinIsTerminal() { return ::_isatty(::_fileno(stdin)) != 0; }

bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

std::string ReadLineWithoutEcho(const std::string& prompt) {
  g_input = GetStdHandle(STD_INPUT_HANDLE);
  const bool have_mode = g_input != INVALID_HANDLE_VALUE && GetConsoleMode(g_input, &g_saved_mode);
  if (have_mode) {
    SetConsoleCtrlHandler(restoreEcho, TRUE);
    g_echo_off =
        SetConsoleMode(g_input, g_saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) ? 1 : 0;
  }
  std::cerr << prompt << std::flush;
  std::string line;
  std::getline(std::cin, line);
  if (have_mode) {
    if (g_echo_off != 0) SetConsoleMode(g_input, g_saved_mode);
    g_echo_off = 0;
    SetConsoleCtrlHandler(restoreEcho, FALSE);
    std::cerr << "\n";  // the typed line end did not show
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace korvo::sysutil

namespace korvo::sysutil {

std::expected<Fd, std::string> TakeStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
  const int copy = _dup(1);
  if (copy < 0) return std::unexpected(ErrnoText(errno));
  Fd out(copy);
  if (_dup2(2, 1) < 0) return std::unexpected(ErrnoText(errno));
  // Programs started later take their standard output from the process's handle.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  return out;
}

std::expected<std::size_t, int> ReadStandardInput(char* buf, std::size_t n) {
  const int got = _read(0, buf, static_cast<unsigned>(n > 1u << 30 ? 1u << 30 : n));
  if (got < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(got);
}

}  // namespace korvo::sysutil
