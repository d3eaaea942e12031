// The real korvo serve program on a loopback port, in a private workspace and settings folder.
#include "app/serve.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "support/subprocess.h"

namespace korvo::app {
namespace {

using test::RawAnswer;

// The environment given to every serve process in these tests.
const std::map<std::string, std::string> kServeEnv = {{"KORVO_NO_OPEN_BROWSER", "true"},
                                                      {"KORVO_UPDATE_URL", ""}};

// Fixture that runs korvo serve inside the FileSandbox. The settings folder under home_ holds the
// token, port, log and history files that the tests read.
class Serve : public test::FileSandbox {
 protected:
  // The path under the sandbox's home_ where serve writes dashboard_port, api_token,
  // korvo-install.log and run_history.jsonl.
  std::string SettingsDir() const { return home_ + "/.config/Korvo-Tamsil"; }

  // Starts korvo serve on a free port and waits for it to answer.
  void Start() {
    port_ = test::FreeLoopbackPort();
    proc_ = std::make_unique<test::ServeProcess>(
        test::KorvoBinary(), std::vector<std::string>{"serve", "--port", std::to_string(port_)},
        kServeEnv);
    // A failing ASSERT here returns only from Start. That is why callers wrap Start in
    // ASSERT_NO_FATAL_FAILURE, so the test itself stops.
    ASSERT_TRUE(proc_->WaitHealthy(port_)) << proc_->Err();
    auto token = Slurp(SettingsDir() + "/api_token");
    ASSERT_TRUE(token.has_value());
    // The file holds 65 bytes: a 64-character token plus one trailing character, which substr
    // drops.
    ASSERT_EQ(token->size(), 65u);
    token_ = token->substr(0, 64);
  }

  // Get and Post are thin wrappers that send one request to port_ through test::Send.
  RawAnswer Get(const std::string& target, const std::string& headers = "") {
    return test::Send(port_, "GET", target, headers);
  }
  RawAnswer Post(const std::string& target, const std::string& body, const std::string& headers) {
    return test::Send(port_, "POST", target, headers, body);
  }
  // Ends in CRLF so it can be joined with other header lines.
  std::string TokenHeader() const { return "X-Korvo-Token: " + token_ + "\r\n"; }

  int port_ = 0;
  std::string token_;
  std::unique_ptr<test::ServeProcess> proc_;
};

TEST_F(Serve, StartsWritesItsTwoFilesAndAnswersHealth) {
  // Taken before Start, so started_at can be checked against it. The window allows one second of
  // rounding below and up to 60 s of startup above.
  const auto before = std::chrono::system_clock::now();
  ASSERT_NO_FATAL_FAILURE(Start());

  EXPECT_EQ(Slurp(SettingsDir() + "/dashboard_port"), std::to_string(port_));
  struct stat st {};
  ASSERT_EQ(::stat((SettingsDir() + "/api_token").c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits; the key file must be readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The token is only lower-case hex digits.
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos) << token_;

  RawAnswer health = Get("/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("content-type"), "application/json");
  auto body = nlohmann::json::parse(health.body);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["version"], "2.0.0");
  const std::string engine = body["engine"];
  EXPECT_TRUE(engine == "Korvo Tamsil" || engine == "Quen Engine") << engine;
  // started_at arrives as a string of seconds since the epoch, so it is parsed with stoll.
  const long long started = std::stoll(body["started_at"].get<std::string>());
  const long long t0 =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(started, t0 - 1);
  EXPECT_LE(started, t0 + 60);

  const std::string err = proc_->Err();
  EXPECT_NE(err.find("v2.0.0 — Web Dashboard running at http://localhost:" + std::to_string(port_)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  GET  /korvo/discovery — AI ecosystem discovery report"), std::string::npos);
  EXPECT_NE(err.find("Key file: " + SettingsDir() + "/api_token"), std::string::npos) << err;
  // Standard error names the key file's path but never its content.
  EXPECT_EQ(err.find(token_), std::string::npos) << "the token was printed";
}

TEST_F(Serve, AnswersEachRouteThroughTheGuard) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string json = "Content-Type: application/json\r\n";
  // One request per row, with the expected status and a fragment of the body. An empty body_has
  // always matches, since find("") returns 0. The rows show: no token gives 401 before any route
  // is looked at; the token is accepted from a header, a Bearer, or the cookie; a foreign Origin
  // gives 403 before the Content-Type check gives 415; and an OPTIONS preflight is answered 200
  // without a token.
  struct Case {
    const char* name;
    std::string method, target, headers, body;
    int status;
    const char* body_has;
  } const cases[] = {
      {"usage without token", "GET", "/korvo/usage", "", "", 401, R"("error":"API key required")"},
      {"usage", "GET", "/korvo/usage", TokenHeader(), "", 200, R"("estimated_cost_usd":)"},
      {"usage by Bearer", "GET", "/korvo/usage", "Authorization: Bearer " + token_ + "\r\n", "",
       200, R"("total_tokens":0)"},
      {"usage by cookie", "GET", "/korvo/usage", "Cookie: korvo_session=" + token_ + "\r\n", "",
       200, R"("requests":0)"},
      {"repairs", "GET", "/korvo/repairs", TokenHeader(), "", 200, R"("total_entries":)"},
      {"run from another site", "POST", "/korvo/run",
       TokenHeader() + json + "Origin: http://evil.example\r\n", "{}", 403,
       "Origin: http://evil.example"},
      {"run as text", "POST", "/korvo/run", TokenHeader() + "Content-Type: text/plain\r\n", "{}",
       415, "Content-Type must be application/json"},
      {"run with its token", "POST", "/korvo/run", TokenHeader() + json, "{}", 422,
       R"("success":false)"},
      {"checkpoint stream not built yet", "GET", "/korvo/stream", TokenHeader(), "", 501,
       "this part of the dashboard is not in this build yet"},
      {"discovery", "GET", "/korvo/discovery", TokenHeader(), "", 200,
       R"("local_servers":[{"name":"Ollama","port":11434,)"},
      {"mcp status", "GET", "/korvo/mcp/status", TokenHeader(), "", 200,
       R"({"claude_installed":false,"cursor_installed":false,"log_path":")"},
      {"mcp message without its session", "POST", "/mcp/message", TokenHeader() + json, "{}", 400,
       R"("error":"session_id required")"},
      {"mcp over HTTP without token", "POST", "/mcp", json, "{}", 401, "API key required"},
      {"mcp over HTTP before initialize", "POST", "/mcp", TokenHeader() + json,
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 400, "Mcp-Session-Id header is required"},
      {"checkpoint pending without token", "GET", "/korvo/checkpoint/pending", "", "", 401,
       "API key required"},
      {"checkpoint preflight", "OPTIONS", "/korvo/checkpoint/x/complete",
       "Origin: https://shop.example\r\n", "", 200, ""},
      {"toggle by GET", "GET", "/korvo/mcp/toggle", TokenHeader(), "", 405,
       R"({"error":"method not allowed"})"},
      {"toggle invalid JSON", "POST", "/korvo/mcp/toggle", TokenHeader() + json, "{target:", 400,
       R"({"error":"invalid payload"})"},
      {"toggle wrong kinds", "POST", "/korvo/mcp/toggle", TokenHeader() + json,
       R"({"target": 1, "enable": "yes"})", 400, "invalid payload"},
      {"toggle of an unknown client", "POST", "/korvo/mcp/toggle", TokenHeader() + json,
       R"({"target": "x", "enable": true})", 200, R"("targets":[{"id":"claude",)"},
      {"setup changes state, so POST only", "GET", "/korvo/mcp/setup", TokenHeader(), "", 405,
       "method not allowed"},
      {"unknown API route", "GET", "/korvo/nothing", TokenHeader(), "", 404, "no such API route"},
      {"unknown file", "GET", "/nothing.js", "", "", 404, "not found"},
  };
  // The cases share one server and run in order. SCOPED_TRACE tags each failure with the case
  // name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer a = test::Send(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
  }
}

TEST_F(Serve, RegistersWithClientsThroughTheDashboard) {
  // Outside every temporary folder and never created: a stale entry uninstall may remove.
  env_.Set("KORVO_MCP_EXE", "/usr/local/lib/korvo-test-missing/korvo");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string headers = TokenHeader() + "Content-Type: application/json\r\n";
  // Client config files under the sandbox home that setup and the toggle write into.
  const std::string claude = home_ + "/.config/Claude/claude_desktop_config.json";
  const std::string zed = home_ + "/.config/zed/settings.json";

  // Setup takes an empty body. Afterwards the first client's config names the KORVO_MCP_EXE path
  // set above.
  RawAnswer setup = Post("/korvo/mcp/setup", "", headers);
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_TRUE(nlohmann::json::parse(setup.body)["claude_installed"].get<bool>()) << setup.body;
  EXPECT_NE(Slurp(claude).value_or("").find("korvo-test-missing"), std::string::npos);

  // The reply lists all targets; index 2 is the entry with id "zed", and enabling it writes a
  // context_servers section into its settings.
  RawAnswer on = Post("/korvo/mcp/toggle", R"({"target": "zed", "enable": true})", headers);
  ASSERT_EQ(on.status, 200) << on.body;
  auto status = nlohmann::json::parse(on.body);
  EXPECT_EQ(status["targets"][2]["id"], "zed");
  EXPECT_EQ(status["targets"][2]["installed"], true);
  EXPECT_NE(Slurp(zed).value_or("").find("context_servers"), std::string::npos);

  // Uninstall removes both registrations, and the reply shows each as not installed.
  RawAnswer off = Post("/korvo/mcp/uninstall", "", headers);
  ASSERT_EQ(off.status, 200) << off.body;
  status = nlohmann::json::parse(off.body);
  EXPECT_EQ(status["claude_installed"], false);
  EXPECT_EQ(status["targets"][2]["installed"], false);
  // The install log keeps one line per step, so both the toggle and the uninstall can be checked
  // there.
  const std::string log = Slurp(SettingsDir() + "/korvo-install.log").value_or("");
  EXPECT_NE(log.find("SETUP_MCP_ZED: Registered in " + zed), std::string::npos) << log;
  EXPECT_NE(log.find("UNINSTALL_MCP_CLAUDE: Removed korvo-tamsil from " + claude),
            std::string::npos)
      << log;
}

TEST_F(Serve, ThePageSaysItIsComingAndANavigationGetsTheSessionCookie) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A request without navigation headers gets the page but no cookie.
  RawAnswer plain = Get("/");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(plain.body.find("dashboard page is coming"), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find(R"(<a href="/health">)"), std::string::npos);
  EXPECT_EQ(plain.Header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(plain.Header("set-cookie"), "");

  // Only a top-level document navigation receives the session cookie. The cookie value is the same
  // token as in the key file.
  RawAnswer opened = Get("/", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n");
  const std::string cookie = opened.Header("set-cookie");
  EXPECT_EQ(cookie, "korvo_session=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
  // The page's own requests carry the cookie back.
  EXPECT_EQ(
      Get("/korvo/usage", "Cookie: korvo_session=" + token_ + "\r\nSec-Fetch-Site: same-origin\r\n")
          .status,
      200);
}

TEST_F(Serve, BadRequestsGetClearAnswersAndTheServerStaysUp) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string token = "X-Korvo-Token: " + token_ + "\r\n";
  std::string off_by_one = token_;
  // Flips character 10 between 'a' and 'b' (e.g. '3' becomes 'a', 'a' becomes 'b'), so the result
  // always differs from the token at exactly one position.
  off_by_one[10] = off_by_one[10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body_has;
  } const cases[] = {
      {"no Host", "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", 421, "missing Host header"},
      {"wrong Host",
       "GET /health HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) +
           "\r\nConnection: close\r\n\r\n",
       421, "wrong Host header"},
      {"huge header",
       "GET /health HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'x') +
           "\r\nConnection: close\r\n\r\n",
       400, "bad request"},
      {"100 MiB body",
       "POST /korvo/run HTTP/1.1\r\n" + host + token +
           "Content-Type: application/json\r\nContent-Length: 104857600\r\nConnection: close\r\n\r\n" +
           std::string(std::size_t{100} << 20, '{'),
       413, "request body too large"},
      {"invalid JSON",
       "POST /korvo/mcp/toggle HTTP/1.1\r\n" + host + token +
           "Content-Type: application/json\r\nContent-Length: 5\r\nConnection: close\r\n\r\n{\"a\":",
       400, "invalid payload"},
      {"wrong content type",
       "POST /korvo/run HTTP/1.1\r\n" + host + token +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\nConnection: close\r\n\r\na=b",
       415, "Content-Type must be application/json"},
      {"token one character off",
       "GET /korvo/usage HTTP/1.1\r\n" + host + "X-Korvo-Token: " + off_by_one +
           "\r\nConnection: close\r\n\r\n",
       401, "API key required"},
      {"cookie without a token",
       "GET /korvo/usage HTTP/1.1\r\n" + host +
           "Cookie: korvo_session=\r\nConnection: close\r\n\r\n",
       401, "API key required"},
      {"Origin of another site",
       "GET /korvo/usage HTTP/1.1\r\n" + host + token +
           "Origin: https://evil.example\r\nConnection: close\r\n\r\n",
       403, "cross-site request blocked"},
      {"NUL in the path", "GET /hea%00lth HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 400,
       "NUL"},
      {"encoded dot-dot",
       "GET /korvo/%2e%2e/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 400,
       "invalid path"},
      {"encoded dot-dot to the API",
       "GET /static/%2E%2E/korvo/usage HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 400,
       "invalid path"},
      {"encoded slash", "GET /korvo%2fusage HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 400,
       "encoded separator"},
      {"path too long",
       "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 414,
       ""},
      {"unknown method", "BREW /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 400,
       "bad request"},
      {"not HTTP at all", "\x16\x03\x01\x02\x05\x01\x07\x01\xfc\x03\x03\r\n\r\n", 400, ""},
  };
  // After each bad request, /health must still answer 200, so no single case can stop the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer a = test::SendRaw(port_, c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
    EXPECT_EQ(Get("/health").status, 200) << "the server stopped answering";
  }
  // The process is still alive after all the cases.
  EXPECT_TRUE(proc_->Running());
}

TEST_F(Serve, PortChoiceAndItsFailures) {
  // Without a port, the first free one from 9010 to 9090.
  {
    // korvo with no arguments also serves, picking a port on its own and writing it to
    // dashboard_port.
    test::ServeProcess first(test::KorvoBinary(), {}, kServeEnv);  // korvo with no arguments
    std::string port_text;
    // Polls every 20 ms, up to 500 times (10 s), until the port file appears.
    for (int i = 0; i < 500 && port_text.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      port_text = Slurp(SettingsDir() + "/dashboard_port").value_or("");
    }
    ASSERT_FALSE(port_text.empty()) << first.Err();
    const int port = std::stoi(port_text);
    EXPECT_GE(port, 9010);
    EXPECT_LE(port, 9090);
    // The port file holds exactly the number, with nothing before or after it, unlike the key
    // file's trailing character.
    EXPECT_EQ(port_text, std::to_string(port));
    ASSERT_TRUE(first.WaitHealthy(port)) << first.Err();

    // The same port asked for by a second program is refused, never shared.
    test::ProgramResult taken =
        test::RunProgram(test::KorvoBinary(), {"serve", "--port", port_text}, kServeEnv);
    // A port already bound by the first server makes the second exit 1 with the system's error
    // text.
    EXPECT_EQ(taken.exit_code, 1);
    EXPECT_EQ(taken.err, "korvo serve: could not bind specified port " + port_text +
                             ": Address already in use\n");
    // A second program without a port takes another and rewrites the port file.
    test::ServeProcess second(test::KorvoBinary(), {"serve"}, kServeEnv);
    std::string second_port;
    // Waits up to 10 s for dashboard_port to change to the second server's port.
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      second_port = Slurp(SettingsDir() + "/dashboard_port").value_or("");
      if (second_port != port_text) break;
    }
    ASSERT_NE(second_port, port_text) << second.Err();
    EXPECT_TRUE(second.WaitHealthy(std::stoi(second_port))) << second.Err();
    // The first server keeps answering even though the port file now names the other port.
    EXPECT_TRUE(first.WaitHealthy(port));
  }

  // "abc", "80x" and "" fail to parse as ports. "70000" and "-5" parse but fall outside the port
  // range, so they fail at the bind step with a different message.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"serve", "--port", "abc"}, "korvo serve: invalid port \"abc\"\n"},
      {{"serve", "--port", "80x"}, "korvo serve: invalid port \"80x\"\n"},
      {{"serve", "--port", ""}, "korvo serve: invalid port \"\"\n"},
      {{"serve", "--port", "70000"},
       "korvo serve: could not bind specified port 70000: port out of range\n"},
      {{"serve", "--port", "-5"},
       "korvo serve: could not bind specified port -5: port out of range\n"},
  };
  for (const Case& c : cases) {
    // The last argument, the port text, labels each case.
    SCOPED_TRACE(c.args.back());
    test::ProgramResult r = test::RunProgram(test::KorvoBinary(), c.args, kServeEnv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Serve, ADroppedFileIsRunOnceAndMovesToDone) {
  const std::string drop = P("drop");
  std::filesystem::create_directories(drop);
  const std::string personal = sandbox_ + "/work/recipes/personal";
  std::filesystem::create_directories(personal);
  // The recipe sits in the personal recipes folder. Its trigger "folder:<drop>|txt" ties the task
  // to .txt files in drop, and the target name uses {{item_name}}.
  std::ofstream(personal + "/note_drops.json")
      << R"({"workflow_id":"note_drops","tasks":[
      {"id":"a","action_type":"file_op","trigger":"folder:)" +
             drop + R"(|txt","target":")" + P("seen/{{item_name}}.seen") +
             R"(","payload":{"operation":"write","content":"{{item_name}}"}}]})";
  ASSERT_NO_FATAL_FAILURE(Start());
  // The file is written after the server is up, so it is picked up as a new arrival.
  std::ofstream(drop + "/invoice.txt") << "42";
  bool moved = false;
  // Polls every 50 ms for up to 30 s until the file shows up in Done.
  for (int i = 0; i < 600 && !moved; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    moved = std::filesystem::exists(drop + "/Done/invoice.txt");
  }
  ASSERT_TRUE(moved) << proc_->Err();
  // item_name is the full name with its extension, so "invoice.txt" becomes seen/invoice.txt.seen.
  EXPECT_EQ(Slurp(P("seen/invoice.txt.seen")), "invoice.txt");
  // The file was moved, not copied: nothing is left in the drop folder.
  EXPECT_FALSE(std::filesystem::exists(drop + "/invoice.txt"));
  // The run history records the run with source "folder" and the recipe's workflow_id.
  auto log = Slurp(SettingsDir() + "/run_history.jsonl");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find(R"("source":"folder")"), std::string::npos) << *log;
  EXPECT_NE(log->find(R"("workflow_id":"note_drops")"), std::string::npos) << *log;
  EXPECT_TRUE(proc_->Running());
}

TEST_F(Serve, TheLastPortGivenWins) {
  port_ = test::FreeLoopbackPort();
  // "abc" would be rejected on its own, but a later --port replaces it, so the server starts on
  // port_.
  test::ServeProcess p(test::KorvoBinary(),
                       {"serve", "--port", "abc", "--port", std::to_string(port_)}, kServeEnv);
  EXPECT_TRUE(p.WaitHealthy(port_)) << p.Err();
}

}  // namespace
}  // namespace korvo::app
