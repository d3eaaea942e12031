/*
 * End-to-end tests of the korvo command line. Each test runs the built binary as a child process
 * through the subprocess helpers and checks its exit code, standard output and standard error,
 * either exactly or by prefix. The Cli fixture gives every test a fresh folder named after the
 * process id and the test name. Its korvo helper points KORVO_PROJECT_DIR at a ws folder inside
 * that folder, so workspace files and .env reads stay there. Covered are the help and version
 * text, validate and run outcomes, recipe file limits, interrupts, the in-memory and file-backed
 * secrets stores, and the client registration commands.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    // The pid together with the test name keeps test processes that run at the same time, and
    // tests within one process, from sharing a folder. remove_all first clears whatever an earlier
    // interrupted run left behind.
    dir_ = fs::temp_directory_path() /
           ("korvo_cli_" + std::to_string(::getpid()) + "_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // Binary mode keeps the text byte for byte. The temporary ofstream is destroyed at the end of
    // the statement, which flushes and closes the file before the path is returned, so the file is
    // complete when korvo opens it.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Runs korvo with its workspace in the test's folder.
  test::ProgramResult korvo(std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}, int interrupt_ms = 0) {
    // emplace never overwrites, so a caller that passes its own KORVO_PROJECT_DIR keeps it. An
    // interrupt_ms of 0 is what most tests use.
    env.emplace("KORVO_PROJECT_DIR", (dir_ / "ws").string());
    return test::RunProgram(test::KorvoBinary(), args, env, interrupt_ms);
  }

  fs::path dir_;
};

// Each case searches for a newline followed by the start of its line, so a match must begin a
// line. The whole line, up to the next newline, is then compared with the expected text.
TEST_F(Cli, HelpStatesTheDefaultsInForceOnThisPlatform) {
  const std::string help = korvo({"help"}).out;
  struct Case {
    const char* line;  // the start of a line, up to its default
    const char* want;  // the whole line as printed
  } const cases[] = {
      {"  korvo serve ",
       "  korvo serve [--port PORT]         Start the HTTP API server (default: the first free port from 9010 to 9090)"},
      {"  KORVO_AI_MODEL ", "  KORVO_AI_MODEL            Model name (default: llama3.2:3b)"},
      {"  KORVO_PROJECT_DIR ",
       "  KORVO_PROJECT_DIR         Project root (default: the program's folder when it holds a recipes folder, else Korvo-Tamsil in $XDG_DATA_HOME or ~/.local/share)"},
      {"  KORVO_PROOF_DIR ",
       "  KORVO_PROOF_DIR           Recipe export folder (default: <project>/proof_exports)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Because of the leading "\n", the first line of the help could never match. All four lines
    // checked here appear later in the text.
    const std::size_t at = help.find(std::string("\n") + c.line);
    ASSERT_NE(at, std::string::npos) << help;
    const std::size_t end = help.find('\n', at + 1);
    // at points at the newline, so at + 1 is the first character of the line and end - at - 1 is
    // its length. For example, with at = 10 and end = 30, the line is the 19 characters at
    // positions 11 to 29.
    EXPECT_EQ(help.substr(at + 1, end - at - 1), c.want);
  }
  // Nothing in it is a Windows path.
  EXPECT_EQ(help.find("C:\\"), std::string::npos) << help;
  // A backslash before proof_exports would mean a Windows-style project path had leaked into the
  // default.
  EXPECT_EQ(help.find("\\proof_exports"), std::string::npos) << help;
}

TEST_F(Cli, VersionHelpAndUnknownCommands) {
  auto v = korvo({"version"});
  EXPECT_EQ(v.exit_code, 0);
  // The version line is compared whole, including its single trailing newline.
  EXPECT_EQ(v.out, "Korvo Tamsil v2.0.0\n");

  auto help = korvo({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Korvo Tamsil — Deterministic AI Workflow Engine\n\nThe AI writes recipes."))
      << help.out;
  // The help ends with a blank line after its last entry.
  EXPECT_TRUE(help.out.ends_with("list of allowed script paths\n\n")) << help.out;

  // Commands are matched by case, so "HELP" is unknown. It exits 1, writes the error and a blank
  // line to stderr, and writes the same help to stdout as --help does.
  auto wrong = korvo({"HELP"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "korvo: unknown command \"HELP\"\n\n");
  EXPECT_EQ(wrong.out, help.out);
}

TEST_F(Cli, ValidateReportsEachOutcome) {
  // This recipe is accepted, but validate still reports on stderr that {{item}} appears outside a
  // for_each step. On stdout it gives the task count and lists the required credentials in the
  // order they were written.
  const std::string good = write("good.json", R"({"workflow_id": "daily",
      "required_auth": ["gmail", "bank"],
      "tasks": [{"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "{{item}}"}},
                {"id": "b", "action_type": "transform"}]})");
  const std::string truncated = write(
      "cut.json",
      R"({"workflow_id": "w", "tasks": [{"id": "a", "action_type": "notify", "target": "stdout"})");
  const std::string bad_kind = write(
      "kind.json",
      R"({"workflow_id": "w", "tasks": [{"id": "a", "action_type": "teleport", "target": "x"}]})");
  const std::string invalid = write("invalid.json", R"({"workflow_id": "w", "tasks": []})");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    // Only the start of stderr is compared, because open errors end in text from the system.
    std::string err_prefix;
  } const cases[] = {
      {{"validate", good},
       0,
       "✓ Workflow \"daily\" is valid (2 tasks)\n  Required credentials: gmail, bank\n",
       "repaired: step \"a\": {{item}} only works inside a for_each step or a drop-folder recipe.\n"},
      {{"validate"}, 1, "", "korvo validate: missing workflow file argument\n"},
      {{"validate", (dir_ / "missing.json").string()}, 1, "", "korvo validate: open "},
      {{"validate", dir_.string()},
       1,
       "",
       "korvo validate: read " + dir_.string() + ": is a directory\n"},
      {{"validate", truncated}, 1, "", "korvo validate: invalid JSON: "},
      {{"validate", bad_kind},
       1,
       "",
       "korvo validate: task \"a\": korvo/schema: unknown action_type \"teleport\"\n"},
      {{"validate", invalid}, 1, "", "korvo validate: korvo/schema: workflow \"w\" has no tasks\n"},
  };
  for (const Case& c : cases) {
    // The trace uses the file argument when there is one, and the bare command otherwise.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    auto r = korvo(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
}

// The run's output with every duration set to 0.
std::string withoutDurations(std::string s) {
  // Durations vary from run to run. Three patterns reset them: the JSON "duration_ms" fields, the
  // "(Nms)" in the banner and the ": N ms" of the summary line.
  s = std::regex_replace(s, std::regex(R"("duration_ms": [0-9]+)"), R"("duration_ms": 0)");
  s = std::regex_replace(s, std::regex(R"j(\([0-9]+ms\))j"), "(0ms)");
  return std::regex_replace(s, std::regex(R"(: [0-9]+ ms)"), ": 0 ms");
}

// The summary's file list turns a "wrote N bytes to PATH" message into PATH followed by the byte
// count in brackets, and shows any other message as it is. The Windows-style path passes through
// unchanged, with its backslashes doubled only inside the JSON.
TEST_F(Cli, RunPrintsTheResultAndTheSummary) {
  const std::string recipe = write("run.json", R"({"workflow_id": "report", "tasks": [
      {"id": "say", "action_type": "notify", "target": "stdout",
       "payload": {"message": "wrote 12 bytes to C:\\out\\a.txt"}},
      {"id": "plain", "action_type": "notify", "target": "stdout", "payload": {"message": "wrote it"}}]})");
  auto r = korvo({"run", recipe});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The banner rules are 56 '=' characters.
  const std::string rule(56, '=');
  EXPECT_EQ(
      withoutDurations(r.out),
      R"({
  "workflow_id": "report",
  "success": true,
  "tasks": [
    {
      "task_id": "say",
      "success": true,
      "data": "wrote 12 bytes to C:\\out\\a.txt",
      "duration_ms": 0
    },
    {
      "task_id": "plain",
      "success": true,
      "data": "wrote it",
      "duration_ms": 0
    }
  ],
  "duration_ms": 0
}

)" + rule +
          "\n🎉 WORKFLOW COMPLETED SUCCESSFULLY (0ms)\n" + rule +
          "\n📋 Workflow ID : report\n⏱️  Duration    : 0 ms\n\n📄 Files Created / Written to Disk:\n"
          "   ➔ C:\\out\\a.txt (wrote 12 bytes)\n   ➔ wrote it\n" +
          rule + "\n");
  // A notify to stdout also logs its message on stderr under the notify tag.
  EXPECT_NE(r.err.find("[korvo/notify] wrote it"), std::string::npos) << r.err;
}

TEST_F(Cli, RunFailuresAndRepairs) {
  const std::string cut = write(
      "cut.json",
      R"({"workflow_id": "w", "tasks": [{"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "hi"}})");
  // run repairs a recipe that is missing its closing brackets and says so in its output, while
  // validate refuses the same file. So the repair applies only when running.
  auto repaired = korvo({"run", cut});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_NE(repaired.out.find("🔧 Fixed       : repaired small JSON syntax error before running\n"),
            std::string::npos)
      << repaired.out;
  auto not_valid = korvo({"validate", cut});
  EXPECT_EQ(not_valid.exit_code, 1);
  EXPECT_TRUE(not_valid.err.starts_with("korvo validate: invalid JSON: ")) << not_valid.err;

  const std::string failing = write(
      "fail.json",
      R"({"workflow_id": "w", "tasks": [{"id": "a", "action_type": "notify", "target": "pager", "payload": {"message": "hi"}}]})");
  // An unsupported notify target fails the task, and the workflow aborts with exit 1. The error
  // lists the targets that are supported.
  auto failed = korvo({"run", failing});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.out.find("❌ WORKFLOW FAILED ("), std::string::npos) << failed.out;
  EXPECT_NE(
      failed.out.find(
          R"j("error": "workflow aborted: task \"a\" failed: notify: unsupported target \"pager\" (supported: stdout, webhook:url)")j"),
      std::string::npos)
      << failed.out;

  // Each of these failures happens before any task runs, so stdout stays empty. An empty file and
  // a prose file are read without trouble and fail only when the runner parses them.
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  } const cases[] = {
      {{"run"}, "korvo run: missing workflow file argument\n"},
      {{"run", "missing.json"}, "korvo run: open "},
      {{"run", dir_.string()}, "korvo run: read " + dir_.string() + ": is a directory\n"},
      {{"run", write("empty.json", "")}, "korvo run: korvo/runner: parse workflow: "},
      {{"run", write("prose.json", "no recipe here")}, "korvo run: korvo/runner: parse workflow: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = korvo(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
}

// A recipe must be a plain file of at most 16 MiB: a device, a FIFO or a huge file is refused at
// once with one line, instead of filling the memory or waiting for ever.
TEST_F(Cli, RecipeFilesMustBePlainAndSmall) {
  const std::string fifo = (dir_ / "pipe.json").string();
  // A FIFO opened for reading waits until a writer appears, which is why each run is given an
  // interrupt below.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = write("huge.json", "");
  // 16 << 20 is 16,777,216 bytes, which is 16 MiB. One byte more is the smallest size that is
  // refused.
  fs::resize_file(huge, (std::size_t{16} << 20) + 1);  // sparse: costs no disk
  const std::string limit = write("limit.json", "");
  // Exactly 16,777,216 zero bytes is an allowed size, but zero bytes are not JSON, so this file
  // fails at a later step.
  fs::resize_file(limit, std::size_t{16} << 20);

  struct Case {
    std::string file;
    std::string why;  // after "korvo CMD: "; empty when the file must be read
  } const cases[] = {
      {"/dev/zero", "/dev/zero is not a regular file"},
      {"/dev/urandom", "/dev/urandom is not a regular file"},
      {fifo, fifo + " is not a regular file"},
      {huge, huge + " is larger than 16 MiB"},
      {limit, ""},  // exactly at the cap: read, then refused as JSON
  };
  for (const Case& c : cases) {
    // Both commands read recipe files through the same checks, and the error text names the
    // command, for example "korvo validate: /dev/zero is not a regular file".
    for (const std::string command : {"run", "validate"}) {
      SCOPED_TRACE(command + " " + c.file);
      // An interrupt after 20 s ends a run that waits on the file instead of refusing it.
      auto r = korvo({command, c.file}, {}, 20000);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      // A refused file gives exactly one stderr line and empty stdout.
      if (!c.why.empty()) {
        EXPECT_EQ(r.err, "korvo " + command + ": " + c.why + "\n");
      } else {
        // The file at the cap gets past the size and type checks, so its error must mention
        // neither of them.
        EXPECT_EQ(r.err.find("not a regular file"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("larger than"), std::string::npos) << r.err;
      }
    }
  }
}

// The two steps name each other in "next", so the workflow never ends by itself. The interrupt
// after 500 ms cancels it, and run still prints the JSON result with the cancellation error and
// the failure banner, then exits 1.
TEST_F(Cli, InterruptStopsAnEndlessRunAndStillPrintsTheResult) {
  const std::string loop = write("loop.json", R"({"workflow_id": "spin", "tasks": [
      {"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "a"}, "next": "b"},
      {"id": "b", "action_type": "notify", "target": "stdout", "payload": {"message": "b"}, "next": "a"}]})");
  auto r = korvo({"run", loop}, {}, 500);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(R"("error": "workflow cancelled: interrupted")"), std::string::npos)
      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  EXPECT_NE(r.out.find("❌ WORKFLOW FAILED ("), std::string::npos);
}

TEST_F(Cli, SecretsInMemoryAndEnvFiles) {
  auto list = korvo({"secrets", "list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "(no credentials stored)\n");
  // Lists every path under the test folder, sorted so that two listings compare equal whatever
  // order the directory walk used.
  auto files = [this] {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> before = files();
  auto set = korvo({"secrets", "set", "a", "b"});
  EXPECT_EQ(set.exit_code, 0);
  EXPECT_EQ(set.out, "✓ Stored credential \"a\"\n");
  EXPECT_EQ(
      set.err,
      "korvo secrets set: warning: no secrets file is configured (KORVO_SECRETS_PATH and KORVO_SECRETS_PASSPHRASE), so this value lasts only for this process\n");
  // Storing a value without a configured file writes nothing at all under the test folder.
  EXPECT_EQ(files(), before);                 // no store file anywhere
  auto get = korvo({"secrets", "get", "a"});  // a new process: the memory store is empty again
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_EQ(
      get.err,
      "korvo secrets get: korvo/secrets: credential \"a\" not found — add it with 'korvo secrets set a <value>'\n");
  // Each usage error exits 1 with its exact one-line message.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"secrets"}, "korvo secrets: subcommand required (set|get|list|delete)\n"},
      {{"secrets", "get"}, "korvo secrets get: usage: korvo secrets get <name>\n"},
      {{"secrets", "set"},
       "korvo secrets set: usage: korvo secrets set <name> [<value>] (without a value it is read from standard input)\n"},
      // Standard input is empty here.
      {{"secrets", "set", "a"},
       "korvo secrets set: no value came on standard input — usage: korvo secrets set <name> [<value>] (without a value it is read from standard input)\n"},
      {{"secrets", "delete"}, "korvo secrets delete: usage: korvo secrets delete <name>\n"},
      {{"secrets", "LIST"}, "korvo secrets: unknown subcommand \"LIST\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = korvo(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }

  // The workspace's .env fills what the environment leaves unset, and never replaces a value.
  fs::create_directories(dir_ / "ws");
  // The workspace .env sets both variables, while the process environment sets only
  // KORVO_TEST_SHAPE. The result "green round" therefore takes the colour from .env and keeps the
  // shape from the environment.
  std::ofstream(dir_ / "ws" / ".env") << "KORVO_TEST_COLOUR=green\nKORVO_TEST_SHAPE=square\n";
  const std::string recipe = write("env.json", R"({"workflow_id": "e", "tasks": [
      {"id": "a", "action_type": "notify", "target": "stdout",
       "payload": {"message": "{{env.KORVO_TEST_COLOUR}} {{env.KORVO_TEST_SHAPE}}"}}]})");
  auto r = korvo({"run", recipe}, {{"KORVO_TEST_SHAPE", "round"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(R"("data": "green round")"), std::string::npos) << r.out;

  // serve (and korvo alone) runs the dashboard: tests/app/serve_test.cc.
  auto nb = korvo({"chat"});
  // An unbuilt command exits 1 with a one-line message naming it.
  EXPECT_EQ(nb.exit_code, 1);
  EXPECT_EQ(nb.err, "korvo chat: this command is not in this build yet\n");

  // korvo mcp without input: its start line names the product (the first name of a fresh
  // process), it ends at the end of input, and standard output stays empty.
  auto mcp = korvo({"mcp"});
  EXPECT_EQ(mcp.exit_code, 0);
  EXPECT_EQ(mcp.out, "");
  // The match starts at a space, so any text earlier on that log line is not checked.
  EXPECT_NE(mcp.err.find(" Starting Korvo Tamsil MCP Server...\n"), std::string::npos) << mcp.err;
  EXPECT_NE(mcp.err.find(" MCP Server input closed (EOF). Exiting.\n"), std::string::npos);
}

TEST_F(Cli, SetupStatusAndUninstallOfTheClientRegistrations) {
  // HOME is moved into the test folder, and an empty XDG_CONFIG_HOME puts the config under
  // HOME/.config, as the expected path shows. KORVO_MCP_EXE names a program that does not exist,
  // and status still reports it as linked, so the registration records the path as given.
  const std::string home = (dir_ / "home").string();
  const std::map<std::string, std::string> env = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", ""},
      {"KORVO_MCP_EXE", "/usr/local/lib/korvo-test-missing/korvo"}};
  // With --silent, setup prints nothing on stdout.
  auto setup = korvo({"setup-mcp", "--silent"}, env);
  EXPECT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_EQ(setup.out, "");

  auto status = korvo({"mcp-status"}, env);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("Claude Desktop Config: " + home +
                            "/.config/Claude/claude_desktop_config.json\n  Status: INSTALLED "
                            "(Linked to: /usr/local/lib/korvo-test-missing/korvo)\n"),
            std::string::npos)
      << status.out;
  // Status also shows recent log entries, and the first of them starts with "[".
  EXPECT_NE(status.out.find("--- Recent Log Entries ---\n["), std::string::npos) << status.out;

  auto removed = korvo({"uninstall-mcp"}, env);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  // Uninstall removes the one entry that setup wrote, and status afterwards reports Not
  // Registered.
  EXPECT_NE(removed.out.find("  Removed korvo-tamsil from 1 IDE config(s).\n"), std::string::npos)
      << removed.out;
  EXPECT_NE(korvo({"mcp-status"}, env).out.find("  Status: Not Registered"), std::string::npos);
}

TEST_F(Cli, SecretsFileStoreKeepsValuesAcrossProcesses) {
  const fs::path vault = dir_ / "vault" / "secrets.bin";
  std::map<std::string, std::string> env = {{"KORVO_SECRETS_PATH", vault.string()},
                                            {"KORVO_SECRETS_PASSPHRASE", " pass one "},
                                            {"KORVO_PROJECT_DIR", (dir_ / "ws").string()}};
  // This helper bypasses the fixture's korvo, so env must carry KORVO_PROJECT_DIR itself.
  auto withInput = [&env](std::vector<std::string> args, const std::string& input) {
    return test::RunProgramWithInput(test::KorvoBinary(), args, input, env);
  };

  auto set = korvo({"secrets", "set", "a", "b"}, env);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "✓ Stored credential \"a\"\n");
  EXPECT_EQ(set.err, "");
  // Without a value on the command line it comes from standard input, less one line end.
  auto piped = withInput({"secrets", "set", "token"}, "s3cr3t\n");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, "✓ Stored credential \"token\"\n");
  // Only one line end is removed: "line1\nline2\n\n" is stored as "line1\nline2\n". get then
  // prints the value plus a newline, which gives the expected "line1\nline2\n\n".
  auto pem = withInput({"secrets", "set", "pem"}, "line1\nline2\n\n");
  EXPECT_EQ(pem.exit_code, 0) << pem.err;

  // The steps run in order, and each one relies on the store left by those before it.
  struct Step {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  } const steps[] = {
      {{"secrets", "get", "a"}, 0, "b\n"},
      {{"secrets", "get", "token"}, 0, "s3cr3t\n"},
      {{"secrets", "get", "pem"}, 0, "line1\nline2\n\n"},
      {{"secrets", "list"}, 0, "a\npem\ntoken\n"},
      {{"secrets", "delete", "a"}, 0, "✓ Deleted credential \"a\"\n"},
      {{"secrets", "delete", "a"}, 0, "✓ Deleted credential \"a\"\n"},
      {{"secrets", "get", "a"}, 1, ""},
      {{"secrets", "list"}, 0, "pem\ntoken\n"},
  };
  // list prints the names sorted (a, pem, token), not in the order they were stored. Deleting "a"
  // a second time reports success again, and get of a deleted name exits 1.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[1] + " " + (s.args.size() > 2 ? s.args[2] : ""));
    auto r = korvo(s.args, env);
    EXPECT_EQ(r.exit_code, s.exit_code) << r.err;
    EXPECT_EQ(r.out, s.out);
  }
  // The store, its .salt file and its .lock file all end up readable and writable by the owner
  // only (0600).
  for (const char* suffix : {"", ".salt", ".lock"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(fs::status(vault.string() + suffix).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // A wrong passphrase: every subcommand says why and fails, and the file is left alone.
  std::ifstream in(vault, std::ios::binary);
  // Keeps the store's bytes so the test can show that failed attempts leave the file unchanged.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  env["KORVO_SECRETS_PASSPHRASE"] = "pass two";
  const std::string why =
      "korvo/secrets: decrypt failed — wrong passphrase or corrupt store: cipher: message authentication failed";
  struct Refused {
    std::vector<std::string> args;
    std::string sub;
  } const refused[] = {
      {{"secrets", "get", "token"}, "get"}, {{"secrets", "set", "x", "y"}, "set"},
      {{"secrets", "set", "x"}, "set"},  // refused before anything is read
      {{"secrets", "list"}, "list"},        {{"secrets", "delete", "token"}, "delete"},
  };
  // Every subcommand fails when it opens the store. It first prints a warning that the store could
  // not be opened, then ends with a line naming the subcommand and the same reason. Standard input
  // carries a value, yet "set x" is refused anyway.
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args.back());
    auto r = withInput(c.args, "typed value\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("korvo: warning: could not open secrets store: " + why + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("korvo secrets " + c.sub + ": " + why + "\n")) << r.err;
  }
  std::ifstream after_in(vault, std::ios::binary);
  EXPECT_EQ(
      std::string((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>()),
      bytes);

  // A damaged salt beside the store is named as such.
  std::ofstream(vault.string() + ".salt", std::ios::binary | std::ios::trunc) << "short";
  // The passphrase is set back to "pass one" so that the salt is the only fault.
  env["KORVO_SECRETS_PASSPHRASE"] = "pass one";
  auto damaged = korvo({"secrets", "list"}, env);
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_TRUE(damaged.err.ends_with(
      "korvo secrets list: korvo/secrets: salt file \"" + vault.string() +
      ".salt\" is 5 bytes, not 16 — it is damaged; restore it from a backup, or move the store file away to start a new store\n"))
      << damaged.err;
}

TEST_F(Cli, SecretsSetReadsAHiddenLineFromATerminal) {
  const fs::path vault = dir_ / "secrets.bin";
  const std::map<std::string, std::string> env = {{"KORVO_SECRETS_PATH", vault.string()},
                                                  {"KORVO_SECRETS_PASSPHRASE", "pw"},
                                                  {"KORVO_PROJECT_DIR", (dir_ / "ws").string()}};
  // Runs korvo on a terminal, giving the helper the prompt text to expect and the line to type.
  auto r = test::RunProgramOnTerminal(test::KorvoBinary(), {"secrets", "set", "typed"},
                                      "(typing is not shown): ", "hunter2-typed\n", env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Value for \"typed\" (typing is not shown): "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ Stored credential \"typed\""), std::string::npos) << r.out;
  // The typed value never appears in the terminal output, so the input was not echoed.
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;  // never shown on the terminal
  auto get = korvo({"secrets", "get", "typed"}, env);
  EXPECT_EQ(get.exit_code, 0) << get.err;
  // The typed line is stored without its newline, and get adds one when printing it.
  EXPECT_EQ(get.out, "hunter2-typed\n");
}

}  // namespace
}  // namespace korvo::app
