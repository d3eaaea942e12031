// The environment and .env files: a .env file never overrides what the environment already holds.
#include "sysutil/paths.h"

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvo::sysutil {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder and starts and ends with all six test variables unset, so a value
// left by the shell or by an earlier test cannot make a load look applied or skipped.
class DotEnvFile : public testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so two runs of this test binary at once do not share
    // files.
    dir_ = fs::path(testing::TempDir()) / ("dotenv-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    fs::remove_all(dir_);
  }
  // Returns the full path as a string, the form LoadDotEnv takes.
  std::string Write(const std::string& name, const std::string& text) {
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed out.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  static std::string Get(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable reads as "<unset>", which keeps it apart from a variable that is set but
    // empty, such as DOTENV_T_EMPTY below.
    return v ? v : "<unset>";
  }

  // Every variable any test here sets; SetUp and TearDown clear exactly these.
  static constexpr const char* kNames[] = {"DOTENV_T_KEEP", "DOTENV_T_EMPTY", "DOTENV_T_NEW",
                                           "DOTENV_T_DUP",  "DOTENV_T_ORDER", "DOTENV_T_SECOND"};
  fs::path dir_;
};

TEST_F(DotEnvFile, NeverReplacesAVariableAlreadyPresent) {
  ::setenv("DOTENV_T_KEEP", "from the environment", 1);
  ::setenv("DOTENV_T_EMPTY", "", 1);
  // One file covers five cases: a value already set, one set but empty, an export prefix with a
  // quoted value, a key given twice, and a key the next file also sets.
  LoadDotEnv(Write("root.env",
                   "DOTENV_T_KEEP=from the file\n"
                   "DOTENV_T_EMPTY=filled\n"
                   "export DOTENV_T_NEW=\"new value\"\n"
                   "DOTENV_T_DUP=first\n"
                   "DOTENV_T_DUP=second\n"
                   "DOTENV_T_ORDER=root\n"));
  EXPECT_EQ(Get("DOTENV_T_KEEP"), "from the environment");
  EXPECT_EQ(Get("DOTENV_T_EMPTY"), "");  // present though empty
  EXPECT_EQ(Get("DOTENV_T_NEW"), "new value");
  // Within one file the first line wins, since after it the variable is already present.
  EXPECT_EQ(Get("DOTENV_T_DUP"), "first");

  // A later file (the one beside the program) fills only what is still missing.
  LoadDotEnv(Write("program.env", "DOTENV_T_ORDER=program\nDOTENV_T_SECOND=2\n"));
  // The value root.env set counts as present, so program.env cannot replace it.
  EXPECT_EQ(Get("DOTENV_T_ORDER"), "root");
  EXPECT_EQ(Get("DOTENV_T_SECOND"), "2");
}

TEST_F(DotEnvFile, MissingOrUnreadableFilesAreSkipped) {
  Write("other.env", "DOTENV_T_NEW=not this one\n");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  LoadDotEnv((dir_ / "no-such.env").string());
  LoadDotEnv(dir_.string());  // a folder, not a file
  LoadDotEnv("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // skipped without a message
  // All names stay unset, including DOTENV_T_NEW, which only other.env holds and no call loaded.
  for (const char* name : kNames) EXPECT_EQ(Get(name), "<unset>") << name;
}

}  // namespace
}  // namespace korvo::sysutil
