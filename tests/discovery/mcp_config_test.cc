// The engine's entry in a client's configuration file, on real files in a private folder.
#include "discovery/mcp_config.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace korvo::discovery {
namespace {

// Only written into configuration files as the command; it is never run.
constexpr const char* kProgram = "/opt/korvo/bin/korvo";

class MCPConfig : public test::FileSandbox {
 protected:
  // Each test gets a client configuration path under the sandbox home, with its folder made. The
  // project folder value is padded with spaces and holds ".." and a trailing slash, so the tests
  // can check that it is trimmed and normalised.
  void SetUp() override {
    FileSandbox::SetUp();
    config_ = home_ + "/.config/Claude/claude_desktop_config.json";
    std::filesystem::create_directories(home_ + "/.config/Claude");
    env_.Set("KORVO_PROJECT_DIR", "  /srv/korvo/../korvo/work/ ");
  }
  // Binary mode, so the file holds exactly the given bytes.
  void Write(const std::string& text) { std::ofstream(config_, std::ios::binary) << text; }
  nlohmann::json Read() const { return nlohmann::json::parse(*Slurp(config_)); }
  // Returns the permission bits, or 0 when stat fails, so a missing file fails a mode check
  // instead of passing it.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string config_;
};

// Registration adds the engine's entry and keeps every other member. The project value "
// /srv/korvo/../korvo/work/ " becomes "/srv/korvo/work". That result seeds the allowed paths as it
// stands, and the proof and desktop folders with "/proof_exports" added.
TEST_F(MCPConfig, RegisteringKeepsOtherServersAndTheFirstBackup) {
  const std::string original = R"({"mcpServers": {"files": {"command": "npx"}}, "theme": "dark"})";
  Write(original);

  ASSERT_TRUE(RegisterMCPServer(config_, kProgram).has_value());
  nlohmann::json v = Read();
  EXPECT_EQ(v["theme"], "dark");
  EXPECT_EQ(v["mcpServers"]["files"]["command"], "npx");
  const nlohmann::json entry = v["mcpServers"]["korvo-tamsil"];
  EXPECT_EQ(entry["command"], kProgram);
  EXPECT_EQ(entry["args"], nlohmann::json::array({"mcp"}));
  EXPECT_EQ(entry["env"]["KORVO_PROJECT_DIR"], "/srv/korvo/work");
  EXPECT_EQ(entry["env"]["KORVO_PROOF_DIR"], "/srv/korvo/work/proof_exports");
  EXPECT_EQ(entry["env"]["KORVO_DESKTOP_DIR"], "/srv/korvo/work/proof_exports");
  EXPECT_EQ(entry["env"]["KORVO_ALLOWED_PATHS"], "/srv/korvo/work");
  EXPECT_EQ(entry["env"]["KORVO_MCP_EXE"], kProgram);
  // Both the rewritten file and its backup are owner-only, and the backup holds the original bytes
  // unchanged.
  EXPECT_EQ(Mode(config_), 0600u);
  EXPECT_EQ(*Slurp(config_ + ".korvo-backup"), original);
  EXPECT_EQ(Mode(config_ + ".korvo-backup"), 0600u);
  // Members in ascending order, indented by two spaces.
  EXPECT_NE(Slurp(config_)->find("{\n  \"mcpServers\": {\n    \"files\""), std::string::npos)
      << *Slurp(config_);

  // A second setup replaces the entry and keeps the backup of the file as it first was.
  ASSERT_TRUE(RegisterMCPServer(config_, "/opt/other/korvo").has_value());
  EXPECT_EQ(Read()["mcpServers"]["korvo-tamsil"]["command"], "/opt/other/korvo");
  EXPECT_EQ(Read()["mcpServers"]["files"]["command"], "npx");
  EXPECT_EQ(*Slurp(config_ + ".korvo-backup"), original);
  // Nothing but the file and its backup is left in the folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/.config/Claude")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

// An empty or whitespace-only file counts as no configuration. The entry goes into a fresh object
// and no backup is made, since there is nothing to keep.
TEST_F(MCPConfig, StartsFromNothingWhenTheFileIsMissingOrBlank) {
  for (const char* start : {"", " \n\t"}) {
    SCOPED_TRACE(testing::Message() << "file: " << (start[0] ? "blank" : "empty"));
    Write(start);
    ASSERT_TRUE(RegisterMCPServer(config_, kProgram).has_value());
    EXPECT_EQ(Read()["mcpServers"]["korvo-tamsil"]["command"], kProgram);
    EXPECT_FALSE(std::filesystem::exists(config_ + ".korvo-backup"));
  }
  // A path whose folders do not exist yet is created, folders and all.
  const std::string fresh = home_ + "/.config/New/sub/mcp.json";
  ASSERT_TRUE(RegisterMCPServer(fresh, kProgram).has_value());
  EXPECT_TRUE(checkMCPConfig(fresh).installed);
}

// Anything that is not one JSON object is refused, and that includes a comment inside the root
// object. The file stays as it was, no backup appears, and removal reports false without writing.
TEST_F(MCPConfig, AFileThatIsNotAJSONObjectIsNeverChanged) {
  struct Case {
    const char* name;
    const char* text;
  } const cases[] = {
      {"broken", R"({"mcpServers": {"files": )"},
      {"an array", R"([{"mcpServers": {}}])"},
      {"a comment inside the settings", "{\n  // my servers\n  \"mcpServers\": {}\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    Status st = RegisterMCPServer(config_, kProgram);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().starts_with("refusing to modify " + config_ + ": ")) << st.error();
    EXPECT_EQ(*Slurp(config_), c.text);
    EXPECT_FALSE(std::filesystem::exists(config_ + ".korvo-backup"));
    EXPECT_FALSE(unregisterMCPConfig(config_));
    EXPECT_EQ(*Slurp(config_), c.text);
  }
  // The syntax-error message puts the parser's detail in parentheses between a fixed start and a
  // fixed ending that tells the user what to do.
  Write(R"({"mcpServers": )");
  const std::string err = RegisterMCPServer(config_, kProgram).error();
  EXPECT_TRUE(err.starts_with("refusing to modify " + config_ +
                              ": it exists but is not valid JSON (syntax error"))
      << err;
  EXPECT_TRUE(err.ends_with("). Fix or remove the file and run setup again — overwriting it "
                            "would delete your other MCP servers"))
      << err;
}

// Comments before the root object and a trailing comma inside it are accepted. The entry goes
// under the key given, here context_servers, and the header is kept byte for byte. The result is
// read back through tightenLooseJSON because the kept header is not JSON.
TEST_F(MCPConfig, AnEditorsHeaderOfCommentsAndTrailingCommasSurviveRegistration) {
  const std::string zed = home_ + "/.config/zed/settings.json";
  std::filesystem::create_directories(home_ + "/.config/zed");
  const std::string header = "// Zed settings\n//\n/* see the docs */\n";
  std::ofstream(zed) << header << "{\n  \"theme\": \"One Dark\",\n  \"tab_size\": 2,\n}\n";

  ASSERT_TRUE(RegisterMCPServer(zed, kProgram, kContextServersKey).has_value());
  const std::string text = *Slurp(zed);
  EXPECT_TRUE(text.starts_with(header + "{\n")) << text;
  auto loose = tightenLooseJSON(text);
  auto v = nlohmann::json::parse(loose.strict);
  EXPECT_EQ(v["theme"], "One Dark");
  EXPECT_EQ(v["context_servers"]["korvo-tamsil"]["command"], kProgram);
  EXPECT_FALSE(v.contains("mcpServers"));
  EXPECT_TRUE(checkMCPConfig(zed, kContextServersKey).installed);
  // The default key looks under mcpServers, which this file lacks.
  EXPECT_FALSE(checkMCPConfig(zed).installed);

  // Removal keeps the header as well.
  EXPECT_TRUE(unregisterMCPConfig(zed, kContextServersKey));
  EXPECT_TRUE(Slurp(zed)->starts_with(header));
  EXPECT_FALSE(checkMCPConfig(zed, kContextServersKey).installed);
}

// Removal drops only the engine's entry and keeps the file's existing 0640 mode instead of setting
// 0600.
TEST_F(MCPConfig, RemovalTakesOnlyOurEntryAndKeepsTheFilesMode) {
  Write(R"({"mcpServers": {"files": {"command": "npx"}, "korvo-tamsil": {"command": "/x"}}})");
  ASSERT_EQ(::chmod(config_.c_str(), 0640), 0);
  EXPECT_TRUE(unregisterMCPConfig(config_));
  nlohmann::json v = Read();
  EXPECT_FALSE(v["mcpServers"].contains("korvo-tamsil"));
  EXPECT_EQ(v["mcpServers"]["files"]["command"], "npx");
  EXPECT_EQ(Mode(config_), 0640u);
  // Nothing left to remove: nothing is written.
  const std::string after = *Slurp(config_);
  // With nothing left to remove, removal returns false and the bytes on disk stay the same. A file
  // that does not exist also gives false.
  EXPECT_FALSE(unregisterMCPConfig(config_));
  EXPECT_EQ(*Slurp(config_), after);
  EXPECT_FALSE(unregisterMCPConfig(home_ + "/missing.json"));
}

// linked is the entry's url when that is a non-empty string, else its command, else empty. An
// entry that exists but is not an object counts as not installed. isMCPConfigured must agree with
// installed in every case.
TEST_F(MCPConfig, TheCheckReadsUrlThenCommand) {
  struct Case {
    const char* name;
    const char* text;
    bool installed;
    const char* linked;
  } const cases[] = {
      {"command", R"({"mcpServers": {"korvo-tamsil": {"command": "/a/korvo"}}})", true,
       "/a/korvo"},
      {"url first", R"({"mcpServers": {"korvo-tamsil": {"url": "http://x/", "command": "/a"}}})",
       true, "http://x/"},
      {"empty url", R"({"mcpServers": {"korvo-tamsil": {"url": "", "command": "/a"}}})", true,
       "/a"},
      {"neither", R"({"mcpServers": {"korvo-tamsil": {"args": []}}})", true, ""},
      {"not an object", R"({"mcpServers": {"korvo-tamsil": "/a"}})", false, ""},
      {"other servers only", R"({"mcpServers": {"files": {}}})", false, ""},
      {"servers not an object", R"({"mcpServers": []})", false, ""},
      {"broken", R"({"mcpServers": )", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    MCPConfigCheck check = checkMCPConfig(config_);
    EXPECT_EQ(check.installed, c.installed);
    EXPECT_EQ(check.linked, c.linked);
    EXPECT_EQ(isMCPConfigured(config_), c.installed);
  }
}

// tightenLooseJSON turns loose text into strict JSON that reads as the same value. Comments and
// trailing commas outside strings go; slashes, stars and commas inside strings stay, including
// after an escaped quote.
TEST(TightenLooseJSON, BlanksCommentsAndTrailingCommasOutsideStrings) {
  struct Case {
    const char* name;
    const char* text;
    const char* value;  // what the strict text reads as, compactly
    // True only when a comment sits inside the root object. Trailing commas, and comments before
    // or after the root, leave it false.
    bool inner;
  } const cases[] = {
      {"plain", R"({"a": [1, 2]})", R"({"a":[1,2]})", false},
      {"slashes in a string", R"({"u": "http://x/*y*/"})", R"({"u":"http://x/*y*/"})", false},
      {"escaped quote", R"({"q": "say \"//\"", "n": 1})", R"({"n":1,"q":"say \"//\""})", false},
      {"trailing commas", "{\"a\": [1, 2,],\n}", R"({"a":[1,2]})", false},
      {"comment inside", "{\"a\": 1 // one\n}", R"({"a":1})", true},
      {"block comment inside", "{/* x */\"a\": 1}", R"({"a":1})", true},
      {"header and footer", "// top\n{\"a\": 1}\n// end", R"({"a":1})", false},
      {"a comma in a string", R"({"a": ",]"})", R"({"a":",]"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LooseJSON loose = tightenLooseJSON(c.text);
    // Parses without exceptions, so a failure gives a discarded value.
    auto v = nlohmann::json::parse(loose.strict, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << loose.strict;
    EXPECT_EQ(v.dump(), c.value);
    EXPECT_EQ(loose.inner_extras, c.inner);
    // root_begin and root_end index the original text, with root_end one past the root's closing
    // brace, even when a header comment comes first.
    EXPECT_EQ(std::string(c.text).at(loose.root_begin), '{');
    EXPECT_EQ(std::string(c.text).at(loose.root_end - 1), '}');
  }
}

}  // namespace
}  // namespace korvo::discovery
