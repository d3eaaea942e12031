// The official TypeScript MCP client against the real korvo program, over each transport.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "support/subprocess.h"

namespace korvo::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The client's version is pinned; it is installed once per build folder, outside the sources.
constexpr const char* kSDKPackage = "@modelcontextprotocol/sdk@1.32.2";

// Beside the programs of this build.
std::string sdkDir() { return (fs::path(KorvoBinary()).parent_path() / "mcp-sdk-client").string(); }

bool haveNode() { return RunProgram("/usr/bin/env", {"node", "--version"}).exit_code == 0; }

// Installs the client (under a lock, as tests may run side by side) and copies the driver
// script beside it, so that node finds the package from there. The error is what npm said.
std::string installClient() {
  const std::string dir = sdkDir();
  fs::create_directories(dir);
  const std::string script =
      "test -f node_modules/@modelcontextprotocol/sdk/package.json && grep -q '\"version\": \"1.32.2\"' "
      "node_modules/@modelcontextprotocol/sdk/package.json || npm install --no-audit --no-fund "
      "--no-save --silent " +
      std::string(kSDKPackage);
  ProgramResult r =
      RunProgram("/usr/bin/flock", {dir + "/.lock", "sh", "-c", "cd '" + dir + "' && " + script});
  if (r.exit_code != 0) return "npm install failed: " + r.err + r.out;
  fs::copy_file(std::string(KORVO_SOURCE_DIR) + "/tests/mcp/sdk_client.mjs",
                dir + "/sdk_client.mjs", fs::copy_options::overwrite_existing);
  return "";
}

class SDKClient : public FileSandbox {
 protected:
  void SetUp() override {
    FileSandbox::SetUp();
    if (!haveNode())
      GTEST_SKIP() << "Node.js is not installed: the MCP SDK client tests need node and npm";
    const std::string installed = installClient();
    ASSERT_EQ(installed, "");
    fs::create_directories(sandbox_ + "/work/recipes");
  }

  // Runs the driver with these settings and gives its report.
  json drive(json cfg) {
    cfg["out"] = P("sdk_out.txt");
    ProgramResult r = RunProgram("/usr/bin/env", {"node", sdkDir() + "/sdk_client.mjs"},
                                 {{"KORVO_SDK_CONFIG", cfg.dump()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto report = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    return report;
  }

  // What every transport must show.
  void checkReport(const json& r) {
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["server"]["name"], "Korvo-Tamsil (Quen Engine)");
    EXPECT_EQ(r["tools"],
              json({"validate_recipe", "run_recipe", "list_recipes", "run_saved_recipe",
                    "recipe_status", "save_recipe", "make_drop_folder", "recipe_help"}));
    EXPECT_EQ(r["validate"]["text"], "✓ Recipe \"sdk_note\" is valid (1 tasks)");
    EXPECT_EQ(r["validate"]["isError"], false);
    EXPECT_TRUE(r["run"]["text"].get<std::string>().starts_with("OK: this recipe ran 1 step(s)"))
        << r["run"];
    EXPECT_EQ(r["after_run"], "from run_recipe");
    EXPECT_EQ(r["save"]["text"],
              "Saved as sdk_note. Run it with run_saved_recipe. Blanks to fill: line.");
    EXPECT_NE(r["list"]["text"].get<std::string>().find("- sdk_note  [personal]"),
              std::string::npos)
        << r["list"];
    EXPECT_TRUE(r["saved_run"]["text"].get<std::string>().starts_with("OK: sdk_note ran 1 step(s)"))
        << r["saved_run"];
    EXPECT_EQ(r["after_saved_run"], "from the saved recipe");
    EXPECT_EQ(Slurp(P("sdk_out.txt")), "from the saved recipe");
  }
};

TEST_F(SDKClient, OverStandardInputAndOutput) {
  json r = drive({{"transport", "stdio"}, {"command", KorvoBinary()}});
  checkReport(r);
  EXPECT_EQ(r["session"], nullptr);
}

// korvo serve on a free port, with its API token.
class SDKClientServe : public SDKClient {
 protected:
  void SetUp() override {
    SDKClient::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    port_ = FreeLoopbackPort();
    proc_ = std::make_unique<ServeProcess>(
        KorvoBinary(), std::vector<std::string>{"serve", "--port", std::to_string(port_)},
        std::map<std::string, std::string>{{"KORVO_NO_OPEN_BROWSER", "true"},
                                           {"KORVO_UPDATE_URL", ""}});
    ASSERT_TRUE(proc_->WaitHealthy(port_)) << proc_->Err();
    auto token = Slurp(home_ + "/.config/Korvo-Tamsil/api_token");
    ASSERT_TRUE(token.has_value());
    token_ = token->substr(0, 64);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  int port_ = 0;
  std::string token_;
  std::unique_ptr<ServeProcess> proc_;
};

TEST_F(SDKClientServe, OverServerSentEvents) {
  json r = drive({{"transport", "sse"}, {"url", url("/mcp/sse")}, {"token", token_}});
  checkReport(r);
}

TEST_F(SDKClientServe, OverStreamableHTTP) {
  json r = drive({{"transport", "http"}, {"url", url("/mcp")}, {"token", token_}});
  checkReport(r);
  EXPECT_EQ(r["protocol"], "2025-11-25");
  ASSERT_TRUE(r["session"].is_string());
  EXPECT_EQ(r["session"].get<std::string>().size(), 32u);
}

}  // namespace
}  // namespace korvo::test
