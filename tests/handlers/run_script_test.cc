/*
 * Tests the run_script step, which starts a listed program directly with arguments from
 * payload.args and answers with its trimmed output. The fixture fixes PATH and clears
 * KORVO_SCRIPT_WHITELIST for each test. run() calls a handler with a fake context holding "who"
 * and "file". The handler's first constructor argument is safe mode and the second its list of
 * allowed programs, which the allowed programs file adds to. Tests cover name matching, argument
 * filling, exit and signal reports, the child's environment, and the output and time limits.
 */
#include "handlers/run_script.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pathguard/allowed_programs.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace korvo::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RunScriptTest : public test::FileSandbox {
 protected:
  // Unsetting the whitelist variable leaves the constructor's list, and later the allowed programs
  // file, as the only sources of allowed names.
  void SetUp() override {
    FileSandbox::SetUp();
    env_.Set("PATH", "/usr/bin:/bin");
    env_.Set("KORVO_SCRIPT_WHITELIST", nullptr);
  }
  Output run(RunScriptHandler h, const std::string& program, const json& payload = nullptr,
             const Context& ctx = Context()) {
    test::FakePipelineContext pc({{"who", "Ada"}, {"file", "a b.txt"}});
    return h.Execute(ctx, test::MakeTask("run_script", program, payload), pc);
  }
};

// A bare name and a full path allow each other, and "." and ".." parts are cleaned before
// matching. A link pointing at an allowed file still has to carry an allowed name: a link named
// echo passes, while other-name, pointing at the same file, is refused.
TEST_F(RunScriptTest, RunsOnlyAllowedPrograms) {
  const std::string refused =
      R"(run_script: %s is not on your list of programs recipes may run. To allow it, press "🔧 Programs" under the chat in Quen Engine and add it, then run the recipe again.)";
  auto refusal = [&](const std::string& quoted) {
    std::string s = refused;
    // Replaces the %s in the fixed refusal text with the program exactly as it was given, already
    // quoted.
    s.replace(s.find("%s"), 2, quoted);
    return s;
  };
  // A multi-call program picks its work by the name it is started under, so a second name of an
  // allowed file is a different program.
  fs::create_directories(P("bin"));
  fs::create_symlink("/usr/bin/echo", P("bin/other-name"));
  fs::create_symlink("/usr/bin/echo", P("bin/echo"));

  struct Case {
    const char* name;
    std::vector<std::string> whitelist;
    std::string program;
    bool ok;
    std::string want;
  } const cases[] = {
      {"bare name allows the full path", {"echo"}, "/usr/bin/echo", true, "hi"},
      {"full path allows the bare name", {"/usr/bin/echo"}, "echo", true, "hi"},
      {"/bin and /usr/bin are one folder here", {"/usr/bin/echo"}, "/bin/echo", true, "hi"},
      {"a cleaned path", {"echo"}, "/usr/bin/../bin/./echo", true, "hi"},
      {"another link with the same name", {"/usr/bin/echo"}, P("bin/echo"), true, "hi"},
      {"another name of the same file", {"/usr/bin/echo"}, P("bin/other-name"), false,
       refusal("\"" + P("bin/other-name") + "\"")},
      {"not on the list", {"printf"}, "/usr/bin/echo", false, refusal(R"("/usr/bin/echo")")},
      {"empty list", {}, "echo", false, refusal(R"("echo")")},
      {"no program", {"echo"}, " ", false, "run_script: the program (target) is required"},
  };
  // Every case passes "hi" as the only argument, so an allowed echo answers "hi". A target of a
  // single space counts as no program.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = run(RunScriptHandler(false, c.whitelist), c.program, {{"args", {"hi"}}});
    EXPECT_EQ(out.Success, c.ok) << out.Error;
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }

  // The allowed programs file counts as much as the environment's list.
  ASSERT_TRUE(pathguard::AllowProgram("printf"));
  // Here printf is allowed only by the file, since the handler's own list is empty.
  Output from_file = run(RunScriptHandler(false, {}), "/bin/printf", {{"args", {"%s-%s", "a", "b"}}});
  EXPECT_TRUE(from_file.Success) << from_file.Error;
  EXPECT_EQ(from_file.Data, "a-b");
}

TEST_F(RunScriptTest, SafeModeRefusesEveryProgram) {
  // Safe mode refuses echo even though the handler's list names it.
  Output out = run(RunScriptHandler(true, {"echo"}), "echo");
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Error,
            "run_script: disabled — KORVO_SAFE_MODE is on. Set KORVO_SAFE_MODE=false and add the script to KORVO_SCRIPT_WHITELIST to enable.");
}

// Each string in args becomes exactly one argument with its placeholders filled, so "a b.txt"
// stays whole, and "$(id)" and "; ls" reach printf as plain text. The number 5 and the null leave
// no trace in the output. When args is a string instead of a list, sh starts with no arguments and
// answers nothing.
TEST_F(RunScriptTest, ArgumentsAreFilledOneByOneAndNeverReachAShell) {
  RunScriptHandler h(false, {"printf", "sh"});
  Output out = run(h, "printf",
                   {{"args", json::array({"<%s>", "{{who}}", 5, "{{file}}", nullptr, "$(id)", "; ls"})}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data, "<Ada><a b.txt><$(id)><; ls>");
  Output none = run(h, "sh", {{"args", "-c 'echo x'"}});  // not a list: no arguments at all
  EXPECT_TRUE(none.Success) << none.Error;
  EXPECT_EQ(none.Data, "");
}

// The output is kept on failure: Data still holds what was written before an exit status or a
// signal set Error. Standard output and error output are both trimmed, so "  out  " and " err "
// come back as "out\nerr".
TEST_F(RunScriptTest, AnswersOutputAndFailures) {
  RunScriptHandler h(false, {"sh"});
  struct Case {
    const char* script;
    bool ok;
    std::string data;
    std::string error;
  } const cases[] = {
      {"echo '  out  '; echo ' err ' >&2", true, "out\nerr", ""},
      {"echo only-err >&2; exit 1", false, "only-err", "run_script: exit status 1"},
      {"echo partial; kill -9 $$", false, "partial", "run_script: signal: Killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Output out = run(h, "/bin/sh", {{"args", {"-c", c.script}}});
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(out.Data, c.data);
    EXPECT_EQ(out.Error, c.error);
  }
}

// Each of these names, in any mix of letter case, holds a word such as secret, passphrase, key,
// token, password or credentials. None of their values may show up in env's output, while PATH and
// a harmless KORVO_ variable still reach the child.
TEST_F(RunScriptTest, ProgramsCannotReachSecrets) {
  for (const char* name : {"KORVO_SECRETS_PASSPHRASE", "OPENROUTER_API_KEY", "GITHUB_TOKEN",
                           "db_password", "Client_Secret", "MY_CREDENTIALS", "SSH_KEYFILE"}) {
    env_.Set(name, "hunter2");
  }
  env_.Set("KORVO_HARMLESS", "visible");
  Output out = run(RunScriptHandler(false, {"env"}), "env");
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data.find("hunter2"), std::string::npos) << out.Data;
  EXPECT_NE(out.Data.find("KORVO_HARMLESS=visible"), std::string::npos);
  EXPECT_NE(out.Data.find("PATH=/usr/bin:/bin"), std::string::npos);
}

TEST_F(RunScriptTest, StopsRunawayPrograms) {
  RunScriptHandler h(false, {"sh"});
  // The pipeline writes far more than the cap. The step stops it and keeps exactly the first 16 <<
  // 20 bytes as Data, along with the error.
  Output flood = run(h, "sh", {{"args", {"-c", "head -c 104857600 /dev/zero | tr '\\0' x"}}});
  EXPECT_FALSE(flood.Success);
  EXPECT_EQ(flood.Error,
            "run_script: the program wrote more than 16 MiB of output, so it was stopped; the answer holds only the first 16 MiB");
  EXPECT_EQ(flood.Data.size(), std::size_t{16} << 20);

  // A 200 ms deadline on the context ends sleep 60 well inside the five-second bound, and the
  // error names the exceeded deadline.
  const auto start = std::chrono::steady_clock::now();
  Output endless = run(h, "sh", {{"args", {"-c", "sleep 60"}}},
                       Context().WithTimeout(std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(endless.Success);
  EXPECT_EQ(endless.Error,
            "run_script: the program was stopped because the run ended (context deadline exceeded)");
}

}  // namespace
}  // namespace korvo::handlers
