#include "sysutil/process.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace korvo::sysutil {
namespace {

using Clock = std::chrono::steady_clock;

SpawnResult sh(const std::string& script, const Context& ctx = Context(),
               std::size_t limit = std::size_t{16} << 20) {
  return RunProgram(ctx, "/bin/sh", {"-c", script, "sh"},
                    {.env = {{"PATH", "/usr/bin:/bin"}}, .output_limit = limit});
}

// Whether the process has ended (gone, or a zombie waiting for its parent).
bool ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(RunProgram, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    const char* script;
    bool ok;
    int exit_code;
    const char* status;
    const char* out;
    const char* err;
  } const cases[] = {
      {"echo out; echo err >&2", true, 0, "exit status 0", "out\n", "err\n"},
      {"echo only-err >&2; exit 1", false, 1, "exit status 1", "", "only-err\n"},
      {"printf partial; exit 3", false, 3, "exit status 3", "partial", ""},
      {"kill -9 $$", false, -1, "signal: Killed", "", ""},
      {"kill -TERM $$", false, -1, "signal: Terminated", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    SpawnResult r = sh(c.script);
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.cancelled);
  }
}

TEST(RunProgram, PassesArgumentsAndEnvironmentAsGivenWithoutAShell) {
  // Each argument arrives whole; nothing in it is interpreted.
  const std::vector<std::string> args = {"a b", "$(touch /tmp/never)", "\"q\"", "*", ""};
  SpawnResult r = RunProgram(Context(), "/usr/bin/printf", {"[%s]", "a b", "$(id)", "\"q\"", "*", ""},
                             {.env = {}});
  ASSERT_TRUE(r.ok) << r.status;
  EXPECT_EQ(r.out, "[a b][$(id)][\"q\"][*][]");

  SpawnResult env = RunProgram(Context(), "/usr/bin/env", {},
                               {.env = {{"ONE", "1"}, {"TWO", "two words"}}});
  ASSERT_TRUE(env.ok) << env.status;
  EXPECT_EQ(env.out, "ONE=1\nTWO=two words\n");
}

TEST(RunProgram, ReportsWhyAProgramCouldNotStart) {
  SpawnResult missing = RunProgram(Context(), "/nonexistent/tool", {}, {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, "No such file or directory");
  SpawnResult folder = RunProgram(Context(), "/etc", {}, {});
  EXPECT_FALSE(folder.started);
  EXPECT_EQ(folder.start_error, "Permission denied");
}

TEST(RunProgram, ReadsBothStreamsAtOnceSoAChattyProgramNeverBlocks) {
  // 4 MiB to standard error before anything on standard output: a reader that waited on standard
  // output first would leave the program blocked on a full pipe.
  SpawnResult r = sh("head -c 4194304 /dev/zero >&2; echo done");
  ASSERT_TRUE(r.ok) << r.status;
  EXPECT_EQ(r.err.size(), 4194304u);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProgram, StopsAProgramThatWritesTooMuch) {
  const auto start = Clock::now();
  SpawnResult r = sh("head -c 104857600 /dev/zero; echo never >&2", Context(), 1 << 20);
  EXPECT_TRUE(r.too_much_output);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out.size(), std::size_t{1} << 20);
  EXPECT_EQ(r.status, "stopped: more than 1048576 bytes of output");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(RunProgram, KillsTheWholeGroupWhenTheRunEnds) {
  // The script starts a child of its own and waits; both must go when the deadline passes.
  const std::string pid_file = testing::TempDir() + "/spawn-grandchild-pid";
  const auto start = Clock::now();
  SpawnResult r = sh("sleep 60 & echo $! > '" + pid_file + "'; wait",
                     Context().WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, "stopped: context deadline exceeded");
  std::ifstream in(pid_file);
  long grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // The kill is immediate, but the orphan is reaped by someone else.
  for (int i = 0; i < 200 && !ended(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended(grandchild));

  // A program that closed its streams and runs on is still stopped by a cancel.
  Context cancellable = Context().WithCancel();
  std::thread canceller([cancellable] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellable.Cancel("interrupted");
  });
  SpawnResult closed = sh("exec >&- 2>&-; sleep 60", cancellable);
  canceller.join();
  EXPECT_TRUE(closed.cancelled);
  EXPECT_EQ(closed.status, "stopped: interrupted");
}

TEST(RunProgram, ReturnsWhenTheProgramEndsEvenIfItsChildKeepsThePipes) {
  const auto start = Clock::now();
  SpawnResult r = sh("sleep 3 & echo started");
  EXPECT_TRUE(r.ok) << r.status;
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace korvo::sysutil
