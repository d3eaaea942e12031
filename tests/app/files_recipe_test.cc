// Writes by the real program that fail or are killed half-way: the file keeps its old content
// whole, or has the new one whole, never a cut one.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"

extern char** environ;

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CutWrites : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/korvo-cutwrites-" + std::to_string(::getpid()) + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "ws");
    old_ = std::string(kSize, 'A');
    new_ = std::string(kSize, 'B');
    std::ofstream(root_ / "ws" / "source.txt", std::ios::binary) << new_;
    // Read the source, then write it over the target.
    std::ofstream(root_ / "recipe.json")
        << R"({"workflow_id": "copy", "tasks": [
             {"id": "read", "action_type": "file_op", "target": ")"
        << (root_ / "ws" / "source.txt").string() << R"(", "payload": {"operation": "read"}},
             {"id": "save", "action_type": "file_op", "target": ")"
        << target().string() << R"(", "payload": {"operation": "write", "content": "{{read}}"}}]})";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path target() const { return root_ / "ws" / "target.txt"; }
  void resetTarget() const { std::ofstream(target(), std::ios::binary) << old_; }
  std::vector<std::string> env() const {
    return {"HOME=" + (root_ / "home").string(),
            "XDG_CONFIG_HOME=" + (root_ / "home" / ".config").string(), "TMPDIR=" + root_.string(),
            "KORVO_PROJECT_DIR=" + (root_ / "ws").string(), "PATH=/usr/bin:/bin"};
  }
  std::map<std::string, std::string> envMap() const {
    std::map<std::string, std::string> m;
    for (const std::string& kv : env()) m[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return m;
  }

  // "old", "new", or what else the target holds (its size).
  std::string targetState() const {
    const std::string now = slurp(target());
    if (now == old_) return "old";
    if (now == new_) return "new";
    return "cut to " + std::to_string(now.size()) + " bytes";
  }

  static constexpr std::size_t kSize = 4 << 20;
  fs::path root_;
  std::string old_, new_;
};

// A file-size limit below the new content kills the program in the middle of writing it.
TEST_F(CutWrites, AWriteStoppedByAFileSizeLimitLeavesTheOldContent) {
  resetTarget();
  test::ProgramResult r = test::RunProgram(
      "/usr/bin/prlimit",
      {"--fsize=1048576", test::KorvoBinary(), "run", (root_ / "recipe.json").string()}, envMap());
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(targetState(), "old");
}

// Killed at random moments while it reads and writes, the program leaves the old file or the new
// one, every time.
TEST_F(CutWrites, KilledAtAnyMomentTheFileIsOldOrNewNeverCut) {
  std::vector<std::string> args = {test::KorvoBinary(), "run", (root_ / "recipe.json").string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = env();
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  const auto start = [&] {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  };

  // How long a whole run takes here, to spread the kills over it.
  resetTarget();
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(targetState(), "new");
  const auto whole =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  std::mt19937 rng(20261215);
  std::uniform_int_distribution<long> when(whole.count() / 3, whole.count());
  std::map<std::string, int> seen;
  for (int i = 0; i < 25; ++i) {
    resetTarget();
    pid = start();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string state = targetState();
    ++seen[state];
    EXPECT_TRUE(state == "old" || state == "new") << "run " << i << ": " << state;
  }
  for (const auto& [state, n] : seen) std::cout << state << ": " << n << " runs\n";
}

}  // namespace
}  // namespace korvo::app
