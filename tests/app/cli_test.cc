#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvo_cli_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  test::ProgramResult korvo(std::vector<std::string> args) {
    return test::RunProgram(test::KorvoBinary(), args);
  }

  fs::path dir_;
};

TEST_F(Cli, VersionHelpAndUnknownCommands) {
  auto v = korvo({"version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "Korvo Tamsil v2.0.0\n");

  auto help = korvo({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Korvo Tamsil — Deterministic AI Workflow Engine\n\nThe AI writes recipes."))
      << help.out;
  EXPECT_TRUE(help.out.ends_with("list of allowed script paths\n\n")) << help.out;

  auto wrong = korvo({"HELP"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "korvo: unknown command \"HELP\"\n\n");
  EXPECT_EQ(wrong.out, help.out);
}

TEST_F(Cli, ValidateReportsEachOutcome) {
  const std::string good = write("good.json", R"({"workflow_id": "daily",
      "required_auth": ["gmail", "bank"],
      "tasks": [{"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "{{item}}"}},
                {"id": "b", "action_type": "transform"}]})");
  const std::string truncated =
      write("cut.json", R"({"workflow_id": "w", "tasks": [{"id": "a", "action_type": "notify", "target": "stdout"})");
  const std::string bad_kind = write("kind.json",
      R"({"workflow_id": "w", "tasks": [{"id": "a", "action_type": "teleport", "target": "x"}]})");
  const std::string invalid = write("invalid.json", R"({"workflow_id": "w", "tasks": []})");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err_prefix;
  } const cases[] = {
      {{"validate", good}, 0, "✓ Workflow \"daily\" is valid (2 tasks)\n  Required credentials: gmail, bank\n",
       "repaired: step \"a\": {{item}} only works inside a for_each step or a drop-folder recipe.\n"},
      {{"validate"}, 1, "", "korvo validate: missing workflow file argument\n"},
      {{"validate", (dir_ / "missing.json").string()}, 1, "", "korvo validate: open "},
      {{"validate", dir_.string()}, 1, "", "korvo validate: read " + dir_.string() + ": is a directory\n"},
      {{"validate", truncated}, 1, "", "korvo validate: invalid JSON: "},
      {{"validate", bad_kind}, 1, "",
       "korvo validate: task \"a\": korvo/schema: unknown action_type \"teleport\"\n"},
      {{"validate", invalid}, 1, "", "korvo validate: korvo/schema: workflow \"w\" has no tasks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    auto r = korvo(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
}

}  // namespace
}  // namespace korvo::app
