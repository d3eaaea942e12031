// Registration with the desktop AI clients, in a private home folder standing in for the person's.
#include "mcp/setup.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "discovery/mcp_config.h"
#include "support/sandbox.h"

namespace korvo::mcp {
namespace {

namespace fs = std::filesystem;

// Outside every temporary folder and never created, so any client entry naming it is stale.
constexpr const char* kProgram = "/usr/local/lib/korvo-test-missing/korvo";

// Runs each test in a sandbox whose home_ holds the client config files, and points the program at
// kProgram so every entry it writes names that path.
class MCPSetup : public test::FileSandbox {
 protected:
  void SetUp() override {
    FileSandbox::SetUp();
    // Setup registers this path instead of the running test binary's own path.
    env_.Set("KORVO_MCP_EXE", kProgram);
    // Each path is a client's config file under the sandbox home, and log_ is the audit log that
    // setup and uninstall append to.
    claude_ = home_ + "/.config/Claude/claude_desktop_config.json";
    cursor_ = home_ + "/.cursor/mcp.json";
    gemini_ = home_ + "/.gemini/config/mcp_config.json";
    zed_ = home_ + "/.config/zed/settings.json";
    log_ = home_ + "/.config/Korvo-Tamsil/korvo-install.log";
  }
  // Creates missing parent folders first, since several tests write configs into folders that do
  // not exist yet.
  static void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Empty when nothing has been logged yet, so find() calls simply fail instead of dereferencing
  // an empty optional.
  std::string Log() const { return Slurp(log_).value_or(""); }
  std::string claude_, cursor_, gemini_, zed_, log_;
};

// The Claude file already has another server, and the bare .cursor and .gemini folders mark those
// clients as installed without any config file.
TEST_F(MCPSetup, SetupRegistersEveryInstalledClientAndLogsIt) {
  WriteFile(claude_, R"({"mcpServers": {"files": {"command": "npx"}}})");
  fs::create_directories(home_ + "/.cursor");
  fs::create_directories(home_ + "/.gemini");

  std::ostringstream out;
  ASSERT_EQ(RunSetup(/*silent=*/false, out), 0);
  // The Gemini client gets two files: the main mcp_config.json and the older antigravity-mcp.json.
  for (const std::string& file : {claude_, cursor_, gemini_, home_ + "/.gemini/antigravity-mcp.json"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(discovery::checkMCPConfig(file).linked, kProgram);
  }
  EXPECT_FALSE(fs::exists(zed_)) << "the editor is registered only through the toggle";
  // Registration merges into the existing file, keeping the "files" server.
  EXPECT_NE(Slurp(claude_)->find("\"files\""), std::string::npos);

  const std::string log = Log();
  for (const std::string& line :
       {"SETUP_MCP_CLAUDE: Registered binary " + std::string(kProgram) + " in " + claude_,
        "SETUP_MCP_CURSOR: Registered binary " + std::string(kProgram) + " in " + cursor_,
        "SETUP_MCP_ANTIGRAVITY: Registered binary " + std::string(kProgram) + " in " + gemini_}) {
    // Each entry follows a bracketed timestamp, hence the "] " prefix, and ends with a newline.
    EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << log;
  }
  // The first entry opens with a timestamp whose year begins with 20.
  EXPECT_TRUE(log.starts_with("[20")) << log;

  const std::string text = out.str();
  EXPECT_NE(text.find("\n✓ Zero-Touch MCP Integration & Audit Logging Complete!\n"
                      "  Binary path:  " + std::string(kProgram) + "\n"
                      "  Config path:  " + claude_ + "\n"
                      "  Audit log:    " + log_ + "\n\n"),
            std::string::npos)
      << text;

  std::ostringstream quiet;
  // A second run over already registered configs still succeeds, and silent mode writes nothing to
  // the stream.
  ASSERT_EQ(RunSetup(/*silent=*/true, quiet), 0);
  EXPECT_EQ(quiet.str(), "");
}

// Claude is registered even with no folder present, but Cursor and Gemini folders are never
// created when they are absent.
TEST_F(MCPSetup, SetupWithoutCursorOrGeminiTouchesOnlyClaude) {
  std::ostringstream out;
  ASSERT_EQ(RunSetup(/*silent=*/true, out), 0);
  EXPECT_TRUE(discovery::checkMCPConfig(claude_).installed);
  EXPECT_FALSE(fs::exists(home_ + "/.cursor"));
  EXPECT_FALSE(fs::exists(home_ + "/.gemini"));
}

TEST_F(MCPSetup, AProgramOthersCouldReplaceIsNeverRegistered) {
  const std::string open_dir = home_ + "/shared";
  fs::create_directories(open_dir);
  // Makes the folder writable by every user, which is the condition the last two cases must trip.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> temps;
    // Checked by its first character, so an empty string means the path must be accepted.
    const char* error_has;  // "" when allowed
  } const cases[] = {
      {"a system folder", "/usr/bin/true", {"/tmp"}, ""},
      {"a missing folder outside tmp", kProgram, {"/tmp"}, ""},
      {"in the temporary folder", "/tmp/x/korvo", {"/tmp"}, "lies in the temporary folder /tmp"},
      {"the temporary folder itself", "/tmp/korvo", {"/tmp"}, "lies in the temporary folder"},
      {"a folder anyone may write", open_dir + "/korvo", {}, "can be written by other users"},
      {"below such a folder", open_dir + "/a/b/korvo", {}, "can be written by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the open-folder cases get real folders. The missing folder of kProgram stays missing
    // and is still accepted.
    if (c.program.starts_with(open_dir)) fs::create_directories(fs::path(c.program).parent_path());
    Status st = checkRegistrable(c.program, c.temps);
    if (*c.error_has == '\0') {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      ASSERT_FALSE(st.has_value());
      // Every refusal starts with the same prefix naming the program, followed by the reason.
      EXPECT_TRUE(st.error().starts_with("will not register " + c.program + ": ")) << st.error();
      EXPECT_NE(st.error().find(c.error_has), std::string::npos) << st.error();
    }
  }

  // Setup itself refuses and writes nothing.
  env_.Set("KORVO_MCP_EXE", open_dir + "/korvo");
  std::ostringstream out;
  EXPECT_EQ(RunSetup(/*silent=*/false, out), 1);
  EXPECT_FALSE(fs::exists(claude_));
  EXPECT_FALSE(toggleMCPClientTarget("claude", true));
  EXPECT_FALSE(fs::exists(claude_));
}

// Uninstall removes entries whose command no longer exists and keeps ones pointing at a live
// program. Windsurf is handled under the RETIRED label.
TEST_F(MCPSetup, UninstallKeepsEntriesOfAnotherLiveCopyAndOtherServers) {
  // Claude's entry names a program that no longer exists; Cursor's one that does.
  WriteFile(claude_,
            R"({"mcpServers": {"files": {"command": "npx"}, "korvo-tamsil": {"command": "/gone/korvo"}}})");
  WriteFile(cursor_, R"({"mcpServers": {"korvo-tamsil": {"command": "/usr/bin/true"}}})");
  const std::string windsurf = home_ + "/.codeium/windsurf/mcp_config.json";
  WriteFile(windsurf, R"({"mcpServers": {"korvo-tamsil": {"command": "/gone/korvo"}}})");

  std::ostringstream out;
  ASSERT_EQ(RunUninstall(/*silent=*/false, out), 0);
  EXPECT_FALSE(discovery::checkMCPConfig(claude_).installed);
  EXPECT_NE(Slurp(claude_)->find("\"files\""), std::string::npos);
  EXPECT_TRUE(discovery::checkMCPConfig(cursor_).installed);
  EXPECT_FALSE(discovery::checkMCPConfig(windsurf).installed);

  const std::string log = Log();
  EXPECT_NE(log.find("] UNINSTALL_MCP_CLAUDE: Removed korvo-tamsil from " + claude_ + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] UNINSTALL_MCP_CURSOR: Kept korvo-tamsil in " + cursor_ +
                     " (it points at /usr/bin/true)\n"),
            std::string::npos)
      << log;
  // The windsurf file is not among the setup targets, yet its stale entry is still removed.
  EXPECT_NE(log.find("] UNINSTALL_MCP_RETIRED: Removed korvo-tamsil from " + windsurf + "\n"),
            std::string::npos)
      << log;
  // The count is 2 because Claude and windsurf lost their entries, while Cursor kept its entry.
  EXPECT_EQ(out.str(),
            "\nClean MCP uninstall complete.\n"
            "  Removed korvo-tamsil from 2 IDE config(s).\n"
            "  Other MCP servers in those files were left alone.\n"
            "  Uninstallation Log: " + log_ + "\n\n");
}

// The editor's config uses the context_servers key, not mcpServers.
TEST_F(MCPSetup, TheToggleRegistersTheEditorUnderItsOwnKey) {
  EXPECT_TRUE(toggleMCPClientTarget("zed", true));
  ASSERT_TRUE(fs::exists(zed_));
  auto v = nlohmann::json::parse(*Slurp(zed_));
  EXPECT_EQ(v["context_servers"]["korvo-tamsil"]["command"], kProgram);
  EXPECT_FALSE(v.contains("mcpServers"));
  EXPECT_NE(Log().find("] SETUP_MCP_ZED: Registered in " + zed_ + "\n"), std::string::npos);

  // Looks up the zed entry in a fresh status snapshot on each call, returning a default target if
  // it is absent.
  auto zed = [&] {
    for (const MCPTarget& t : getMCPStatusData().targets) {
      if (t.id == "zed") return t;
    }
    return MCPTarget{};
  };
  EXPECT_TRUE(zed().installed);
  EXPECT_TRUE(zed().config_exists);
  EXPECT_EQ(zed().linked_exe, kProgram);

  EXPECT_TRUE(toggleMCPClientTarget("zed", false));
  EXPECT_FALSE(zed().installed);
  EXPECT_NE(Log().find("] UNINSTALL_MCP_ZED: Removed from " + zed_ + "\n"), std::string::npos);
  // Removing again finds no entry, so the toggle reports false.
  EXPECT_FALSE(toggleMCPClientTarget("zed", false)) << "nothing was left to remove";
  EXPECT_FALSE(toggleMCPClientTarget("Zed", true)) << "ids match exactly";
  EXPECT_FALSE(toggleMCPClientTarget("vscode", true));
}

// A custom target is written as "custom:" plus a path; substr(7) strips that seven-character
// prefix.
TEST_F(MCPSetup, ACustomTargetMustBeAJSONFileInAnExistingUnprotectedFolder) {
  const std::string good = home_ + "/tools/mcp.json";
  fs::create_directories(home_ + "/tools");
  struct Case {
    const char* name;
    std::string target;
  } const refused[] = {
      {"not .json", "custom:" + home_ + "/tools/mcp.txt"},
      {"missing folder", "custom:" + home_ + "/nowhere/mcp.json"},
      {"protected place", "custom:/etc/korvo-mcp.json"},
      {"the secrets folder", "custom:" + home_ + "/.ssh/config.json"},
  };
  // The .ssh folder exists, so that case is refused because of where it is, not because the folder
  // is missing.
  fs::create_directories(home_ + "/.ssh");
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(toggleMCPClientTarget(c.target, true));
    EXPECT_FALSE(fs::exists(c.target.substr(7)));
  }
  // A refused target never creates its missing folder.
  EXPECT_FALSE(fs::exists(home_ + "/nowhere"));

  EXPECT_TRUE(toggleMCPClientTarget("custom:" + good, true));
  EXPECT_TRUE(discovery::checkMCPConfig(good).installed);
  EXPECT_NE(Log().find("] SETUP_MCP_CUSTOM: Registered in " + good + "\n"), std::string::npos);
  EXPECT_TRUE(toggleMCPClientTarget("custom:" + good, false));
  EXPECT_NE(Log().find("] UNINSTALL_MCP_CUSTOM: Removed from " + good + "\n"), std::string::npos);
  // A second removal has nothing left to remove and returns false.
  EXPECT_FALSE(toggleMCPClientTarget("custom:" + good, false));
}

TEST_F(MCPSetup, StatusListsTheClientsAndTheEndOfTheLog) {
  WriteFile(claude_, R"({"mcpServers": {"korvo-tamsil": {"command": "/a/korvo"}}})");
  fs::create_directories(home_ + "/.cursor");
  WriteFile(home_ + "/.gemini/antigravity-mcp.json",
            R"({"mcpServers": {"korvo-tamsil": {"command": "/b/korvo"}}})");

  const std::string json = WriteMCPStatus(getMCPStatusData());
  // The raw JSON keeps a fixed key order, with the two flags and log_path ahead of "targets".
  EXPECT_EQ(json.substr(0, json.find("\"targets\"")),
            R"({"claude_installed":true,"cursor_installed":false,"log_path":")" + log_ + "\",");
  auto v = nlohmann::json::parse(json);
  ASSERT_EQ(v["targets"].size(), 4u);
  // nlohmann objects sort their keys when dumped, which is why this order differs from the raw
  // text checked below.
  EXPECT_EQ(v["targets"][0].dump(),
            R"({"config_exists":true,"config_path":")" + claude_ +
                R"(","id":"claude","installed":true,"linked_exe":"/a/korvo","name":"Claude Desktop"})");
  // A target that is not installed carries no linked_exe key in the raw output.
  EXPECT_NE(json.find(R"({"id":"cursor","name":"Cursor IDE","config_path":")" + cursor_ +
                      R"(","installed":false,"config_exists":true})"),
            std::string::npos)
      << json;
  // The fixed order is claude, cursor, zed, then antigravity at index 3.
  EXPECT_EQ(v["targets"][2]["id"], "zed");
  EXPECT_EQ(v["targets"][2]["config_exists"], false);
  // The older antigravity file counts when the main one has no entry.
  EXPECT_EQ(v["targets"][3]["installed"], true);
  EXPECT_EQ(v["targets"][3]["linked_exe"], "/b/korvo");

  struct Case {
    const char* name;
    std::string log;
    std::string shown;
  } const cases[] = {
      {"three lines", "[t1] A: one\n[t2] B: two\n[t3] C: three\n",
       "[t1] A: one\n[t2] B: two\n[t3] C: three\n"},
      {"twelve lines: the last nine", [] {
         std::string s;
         for (int i = 1; i <= 12; ++i) s += "line " + std::to_string(i) + "\n";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 4; i <= 12; ++i) s += "line " + std::to_string(i) + "\n";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log_, c.log);
    std::ostringstream out;
    PrintStatus(out);
    const std::string rule(56, '=');
    // The printout lists only Claude, Cursor and Antigravity, not the editor, and the separator
    // rule is 56 '=' signs.
    EXPECT_EQ(out.str(), rule + "\nKorvo-Tamsil MCP Integration & Audit Status\n" + rule + "\n" +
                             "Claude Desktop Config: " + claude_ + "\n" +
                             "  Status: INSTALLED (Linked to: /a/korvo)\n" +
                             "Cursor IDE Config: " + cursor_ + "\n  Status: Not Registered\n" +
                             "Antigravity IDE Config: " + gemini_ + "\n  Status: Not Registered\n" +
                             "\nInstallation Log File: " + log_ + "\n" +
                             "\n--- Recent Log Entries ---\n" + c.shown + rule + "\n");
  }
}

}  // namespace
}  // namespace korvo::mcp
