// The run, job, webhook, history and sign-in routes, through the real server and its guard.
#include "dashboard/routes_jobs.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/served_workspace.h"

namespace korvo::dashboard {
namespace {

namespace fs = std::filesystem;
using test::RawAnswer;

// Tests reach a server that Start launches, call it on port_ through Call, Post and test::Send,
// and read its error output through proc_.
class JobRoutes : public test::ServedWorkspace {
 protected:
  // Two file steps writing first.txt and second.txt below the sandbox's files.
  std::string TwoSteps(const std::string& id, const std::string& trigger = "") const {
    // Only step a can carry a trigger. Both targets go through P, so the files land where
    // Slurp(P(...)) can read them back.
    nlohmann::json a = {{"id", "a"},
                        {"action_type", "file_op"},
                        {"target", P(id + "-first.txt")},
                        {"payload", {{"operation", "write"}, {"content", "first"}}}};
    // An empty trigger leaves the key out entirely rather than writing an empty string.
    if (!trigger.empty()) a["trigger"] = trigger;
    nlohmann::json wf = {{"workflow_id", id},
                         {"description", "Writes two notes"},
                         {"tasks",
                          {a,
                           {{"id", "b"},
                            {"action_type", "file_op"},
                            {"target", P(id + "-second.txt")},
                            {"payload", {{"operation", "write"}, {"content", "second"}}}}}}};
    return wf.dump();
  }

  // A missing log file reads as empty, so a search made before the first run simply finds nothing.
  std::string RunLog() const { return Slurp(SettingsDir() + "/run_history.jsonl").value_or(""); }

  // Waits for text to show in the run log.
  bool WaitForLog(const std::string& text) const {
    // 400 tries spaced 25 ms apart wait up to about 10 seconds. This is used after a webhook has
    // answered 202, when its run may not be logged yet.
    for (int i = 0; i < 400; ++i) {
      if (RunLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST_F(JobRoutes, EveryRouteNeedsTheToken) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int with_token;  // the status with the token
  } const cases[] = {
      {"POST", "/korvo/run", "{}", 422},
      {"POST", "/korvo/validate", "{}", 422},
      {"POST", "/korvo/jobs/save", "{}", 400},
      {"POST", "/korvo/jobs/stop", R"({"name":"nothing"})", 404},
      {"GET", "/korvo/recipes", "", 200},
      {"GET", "/korvo/webhook/abcdefghijklmnopqrstuvwxyz", "", 404},
      {"GET", "/korvo/history", "", 200},
      {"GET", "/korvo/sessions", "", 200},
      {"POST", "/korvo/sessions/revoke", R"({"session_key":"x"})", 200},
      {"POST", "/korvo/reveal", R"({"path":""})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // GETs go without a Content-Type header, and POSTs carry the JSON one, so the token is the
    // only thing the first request lacks.
    const std::string json = *c.body ? "Content-Type: application/json\r\n" : "";
    // The first request goes without the token and must get 401 with 'API key required'. The
    // second, through Call, gets the route's own status and a JSON content type.
    RawAnswer without = test::Send(port_, c.method, c.target, json, c.body);
    EXPECT_EQ(without.status, 401) << without.body;
    EXPECT_NE(without.body.find("API key required"), std::string::npos);
    RawAnswer with = Call(c.method, c.target, c.body);
    EXPECT_EQ(with.status, c.with_token) << with.body;
    EXPECT_EQ(with.Header("content-type"), "application/json");
  }
}

TEST_F(JobRoutes, ARecipeIsValidatedRunSavedListedStoppedAndStartedByItsLink) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string recipe = TwoSteps("note_two");

  RawAnswer valid = Call("POST", "/korvo/validate", recipe);
  ASSERT_EQ(valid.status, 200) << valid.body;
  EXPECT_EQ(Body(valid)["valid"], true);
  EXPECT_EQ(Body(valid)["task_count"], 2);
  EXPECT_TRUE(Body(valid)["required_auth"].is_null());

  // /run has finished by the time it answers: the second file is checked at once, and its log line
  // is tagged with source app.
  RawAnswer ran = Call("POST", "/korvo/run", recipe);
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(Body(ran)["success"], true);
  EXPECT_EQ(Slurp(P("note_two-second.txt")), "second");
  EXPECT_NE(RunLog().find(R"("source":"app","workflow_id":"note_two")"), std::string::npos)
      << RunLog();

  // 'My Report 2!' is stored under personal/ as my_report_2: lowercased, the space turned into an
  // underscore, and the '!' dropped.
  RawAnswer saved = Post("/korvo/jobs/save", {{"name", "My Report 2!"}, {"recipe", recipe}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string path = RecipesDir() + "/personal/my_report_2.json";
  EXPECT_EQ(Body(saved)["saved"], path);
  EXPECT_EQ(Body(saved)["name"], "my_report_2");
  const std::string on_disk = Slurp(path).value_or("");
  // The saved file is indented by two spaces and ends with a newline.
  EXPECT_TRUE(on_disk.ends_with("}\n")) << on_disk;
  EXPECT_NE(on_disk.find("\n  \"workflow_id\": \"note_two\""), std::string::npos) << on_disk;

  // A different recipe under the same name is refused unless the request says replace.
  const std::string other = TwoSteps("other_two");
  // 'my report 2' maps to the same file, so it clashes: 409 with exists true, and the file is left
  // unchanged.
  RawAnswer clash = Post("/korvo/jobs/save", {{"name", "my report 2"}, {"recipe", other}});
  EXPECT_EQ(clash.status, 409) << clash.body;
  EXPECT_EQ(Body(clash)["exists"], true);
  EXPECT_EQ(Slurp(path), on_disk) << "the saved recipe was changed";
  EXPECT_EQ(Post("/korvo/jobs/save", {{"name", "My Report 2!"}, {"recipe", recipe}}).status, 200)
      << "saving the same recipe again is no conflict";
  RawAnswer replaced =
      Post("/korvo/jobs/save", {{"name", "my report 2"}, {"recipe", other}, {"replace", true}});
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_NE(Slurp(path).value_or("").find("other_two"), std::string::npos);

  // The listing shows it with its folder as category.
  PutRecipe("_stopped/old.json", TwoSteps("old_one"));
  PutRecipe("loose.json", TwoSteps("loose_one"));
  RawAnswer list = Call("GET", "/korvo/recipes");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> tags;
  for (const auto& m : Body(list)) tags.push_back(m["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"all:loose", "personal:my_report_2"}));
  EXPECT_EQ(Body(list)[1]["desc"], "Writes two notes");
  EXPECT_EQ(Body(list)[1]["path"], path);

  // Stopping moves it out of every search folder; a second stop finds nothing.
  RawAnswer stop = Post("/korvo/jobs/stop", {{"name", "My Report 2"}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  const std::string moved = Body(stop)["moved_to"];
  EXPECT_TRUE(moved.starts_with(RecipesDir() + "/_stopped/my_report_2_")) << moved;
  // Only the length is compared, since the stamp in the name depends on when the stop ran.
  EXPECT_EQ(fs::path(moved).filename().string().size(),
            std::string("my_report_2_20250131_142501.json").size());
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(path));
  RawAnswer again = Post("/korvo/jobs/stop", {{"name", "My Report 2"}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again)["error"], "that recipe is not there");

  // Started again by its secret link from another saved-recipe folder, and stopped there too.
  const std::string token = "Tok3n-for-the-hook-0123456789abcdef";
  // web/ is a saved-recipe folder other than personal; the trigger sits on step a.
  PutRecipe("web/hooked.json", TwoSteps("hooked", "webhook:" + token));
  // The trailing slash on the link still reaches the recipe; the answer is 202, and the run is
  // awaited in the log.
  RawAnswer hook = Call("POST", "/korvo/webhook/" + token + "/");
  ASSERT_EQ(hook.status, 202) << hook.body;
  EXPECT_EQ(Body(hook)["accepted"], true);
  EXPECT_EQ(Body(hook)["workflow_id"], "hooked");
  EXPECT_TRUE(WaitForLog(R"("source":"webhook","workflow_id":"hooked")")) << RunLog();
  EXPECT_EQ(Slurp(P("hooked-first.txt")), "first");
  // The log shows the first four characters, stars and the length (35), as maskToken produces; the
  // next check makes sure the full token never appears.
  EXPECT_NE(proc_->Err().find("korvo/webhook Tok3****(35 chars): ran \"hooked\" success=true"),
            std::string::npos)
      << proc_->Err();
  EXPECT_EQ(proc_->Err().find(token), std::string::npos) << "the token was logged";
  EXPECT_EQ(Post("/korvo/jobs/stop", {{"name", "hooked"}}).status, 200);
  // Once the recipe is stopped, its link no longer finds it.
  EXPECT_EQ(Call("GET", "/korvo/webhook/" + token).status, 404);

  // The history lists the runs, newest first.
  RawAnswer history = Call("GET", "/korvo/history");
  ASSERT_EQ(history.status, 200);
  ASSERT_GE(Body(history).size(), 2u);
  EXPECT_EQ(Body(history)[0]["workflow_id"], "hooked");
  EXPECT_EQ(Body(history)[1]["workflow_id"], "note_two");
}

TEST_F(JobRoutes, RunAndValidateAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A path under the sandbox but outside the area P points to; writing there is refused.
  const std::string outside = sandbox_ + "/outside/x.txt";
  const std::string refused =
      R"({"workflow_id":"refused","tasks":[{"id":"w","action_type":"file_op","target":")" +
      outside + R"(","payload":{"operation":"write","content":"x"}}]})";
  const std::string unknown =
      R"({"workflow_id":"odd","tasks":[{"id":"s1","action_type":"teleport","target":"x"}]})";
  struct Case {
    const char* name;
    const char* route;
    std::string body;
    int status;
    const char* body_has;
  } const cases[] = {
      {"a failed run gives its whole result", "/korvo/run", refused, 422,
       R"("success":false,"tasks":[{"task_id":"w")"},
      {"not JSON at all", "/korvo/run", "hello there", 400, "korvo/runner: parse workflow"},
      {"validate: not JSON", "/korvo/validate", "hello there", 400, R"({"error":"invalid JSON: )"},
      {"validate: wrong shape", "/korvo/validate", R"({"tasks":"none"})", 400, R"("valid":false)"},
      {"validate: no steps", "/korvo/validate", R"({"workflow_id":"x","tasks":[]})", 422,
       R"("valid":false)"},
      {"validate: unknown kind", "/korvo/validate", unknown, 422, R"("valid":false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer a = Call("POST", c.route, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
  }
  // The refused write left nothing on disk, yet the run is still recorded in the history.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_NE(
      Slurp(SettingsDir() + "/run_history.jsonl").value_or("").find(R"("workflow_id":"refused")"),
      std::string::npos);
  // A GET on /run gets 405 with a JSON error.
  EXPECT_EQ(Call("GET", "/korvo/run").status, 405);
  EXPECT_EQ(Body(Call("GET", "/korvo/run"))["error"], "method not allowed");
}

TEST_F(JobRoutes, BodiesAtTheirCapAreReadAndOneByteMoreIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A recipe padded with blanks to exactly n bytes.
  auto padded = [](std::string json, std::size_t n) {
    // Pads with trailing blanks, which keep the JSON valid; for a 400-byte body and a cap N, N -
    // 400 spaces are added.
    json.resize(n, ' ');
    return json;
  };
  const std::string recipe = TwoSteps("capped");
  struct Case {
    const char* route;
    std::string body;
    int at_cap;
    int over_cap;
    const char* over_has;
    std::size_t cap;
  } const cases[] = {
      {"/korvo/run", recipe, 200, 400, "read body: ", kRecipeBodyLimit},
      {"/korvo/validate", recipe, 200, 400, "read body: ", kRecipeBodyLimit},
      {"/korvo/jobs/save", nlohmann::json{{"name", "capped"}, {"recipe", recipe}}.dump(), 200, 400,
       "a name and a recipe are required", kRecipeBodyLimit},
      {"/korvo/jobs/stop", R"({"name":"capped"})", 200, 400, "which recipe?", kSmallBodyLimit},
      {"/korvo/sessions/revoke", R"({"session_key":"k"})", 200, 400, "session_key is required",
       kSmallBodyLimit},
  };
  // The cases depend on their order: the save case stores 'capped' at its cap, so the stop case
  // that follows finds it and answers 200. For save, stop and revoke, an over-cap body is answered
  // like a missing one, with the route's own 'required' message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Each route is asked one byte over the cap first, then exactly at the cap.
    RawAnswer over = Call("POST", c.route, padded(c.body, c.cap + 1));
    EXPECT_EQ(over.status, c.over_cap) << over.body.substr(0, 300);
    EXPECT_NE(over.body.find(c.over_has), std::string::npos) << over.body.substr(0, 300);
    RawAnswer at = Call("POST", c.route, padded(c.body, c.cap));
    EXPECT_EQ(at.status, c.at_cap) << at.body.substr(0, 300);
  }
}

TEST_F(JobRoutes, BadSaveAndStopRequestsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string recipe = TwoSteps("kept");
  // The baseline file that every bad request below must leave byte for byte as it was.
  ASSERT_EQ(Post("/korvo/jobs/save", {{"name", "kept"}, {"recipe", recipe}}).status, 200);
  const std::string before = Slurp(RecipesDir() + "/personal/kept.json").value_or("");
  struct Case {
    const char* name;
    std::string route, headers, body;
    int status;
    const char* error;
  } const cases[] = {
      {"not JSON", "/korvo/jobs/save", "", "name=kept", 400, "a name and a recipe are required"},
      {"a list", "/korvo/jobs/save", "", "[1,2]", 400, "a name and a recipe are required"},
      {"no recipe", "/korvo/jobs/save", "", R"({"name":"kept"})", 400,
       "a name and a recipe are required"},
      {"slash only", "/korvo/jobs/save", "",
       nlohmann::json{{"name", "/"}, {"recipe", recipe}}.dump(), 400,
       "the recipe needs a name made of letters or numbers"},
      {"dots only", "/korvo/jobs/save", "",
       nlohmann::json{{"name", ".."}, {"recipe", recipe}}.dump(), 400,
       "the recipe needs a name made of letters or numbers"},
      {"punctuation only", "/korvo/jobs/save", "",
       nlohmann::json{{"name", "!?*%"}, {"recipe", recipe}}.dump(), 400,
       "the recipe needs a name made of letters or numbers"},
      {"NUL in the name", "/korvo/jobs/save", "",
       nlohmann::json{{"name", std::string("ke\0pt", 5)}, {"recipe", TwoSteps("other")}}.dump(),
       409, ""},
      {"unreadable recipe", "/korvo/jobs/save", "",
       nlohmann::json{{"name", "x"}, {"recipe", "{{{"}}.dump(), 400,
       "that is not a readable korvo: "},
      {"invalid recipe", "/korvo/jobs/save", "",
       nlohmann::json{{"name", "x"},
                      {"recipe", {{"workflow_id", "x"}, {"tasks", nlohmann::json::array()}}}}
           .dump(),
       400, "that recipe is not valid: "},
      {"wrong content type", "/korvo/jobs/save", "Content-Type: text/plain\r\n",
       nlohmann::json{{"name", "kept"}, {"recipe", TwoSteps("other")}, {"replace", true}}.dump(),
       415, "Content-Type must be application/json"},
      {"stop: not JSON", "/korvo/jobs/stop", "", "kept", 400, "which recipe?"},
      {"stop: climbing name", "/korvo/jobs/stop", "", R"({"name":"../personal/kept"})", 404,
       "that recipe is not there"},
      {"save by GET", "/korvo/jobs/save", "", "", 405, "POST only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with a body but no headers of its own gets the JSON content type; a case with its own
    // headers uses only those, which is how the text/plain case reaches 415.
    std::string headers =
        TokenHeader() +
        (c.headers.empty() && !c.body.empty() ? "Content-Type: application/json\r\n" : c.headers);
    // An empty body makes the request a GET, which is how 'save by GET' gets its 405.
    RawAnswer a = test::Send(port_, c.body.empty() ? "GET" : "POST", c.route, headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // value() gives '' when there is no error key, and every string starts with '', so the NUL
    // case checks only its 409.
    const std::string error = Body(a).value("error", "");
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(Slurp(RecipesDir() + "/personal/kept.json"), before);
  }
  // A 300-character name is cut to 60.
  RawAnswer long_name =
      Post("/korvo/jobs/save", {{"name", std::string(300, 'a')}, {"recipe", recipe}});
  // The long name is shortened and saved rather than refused.
  EXPECT_EQ(long_name.status, 200) << long_name.body;
  EXPECT_EQ(Body(long_name)["name"], std::string(60, 'a'));
}

TEST_F(JobRoutes, WebhookTokensAreExactLongAndNeverTooShort) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A 12-character token, below the 16-character minimum.
  PutRecipe("personal/short.json", TwoSteps("short_hook", "webhook:abcdefghijkl"));
  // A 20-character token; the cases check that the match is case-sensitive and that a token one
  // character short is not taken as a prefix.
  PutRecipe("personal/cased.json", TwoSteps("cased_hook", "webhook:Abcdefghijklmnopqrst"));
  struct Case {
    const char* target;
    int status;
    const char* error;
  } const cases[] = {
      {"/korvo/webhook/", 400, "token required"},
      {"/korvo/webhook///", 400, "invalid path"},  // the guard refuses empty path segments
      {"/korvo/webhook/abcdefghijkl", 400,
       "webhook tokens must be at least 16 characters long: use a long random string in the recipe's \"webhook:\" trigger"},
      {"/korvo/webhook/abcdefghijklmnopqrst", 404,
       "no recipe with trigger webhook:abcdefghijklmnopqrst"},
      {"/korvo/webhook/Abcdefghijklmnopqrs", 404,
       "no recipe with trigger webhook:Abcdefghijklmnopqrs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawAnswer a = Call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(Body(a)["error"], c.error);
  }
  // The short token got 400; the pause gives any run it might have started time to write its file
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(P("short_hook-first.txt"))) << "a short token ran its recipe";
  // Only the exact token runs the recipe.
  EXPECT_EQ(Call("GET", "/korvo/webhook/Abcdefghijklmnopqrst").status, 202);
}

TEST(MaskToken, ShowsOnlyItsStartAndLength) {
  // Four characters or fewer show only stars; longer tokens show their first four characters, then
  // stars and the length.
  EXPECT_EQ(maskToken(""), "****");
  EXPECT_EQ(maskToken("abcd"), "****");
  EXPECT_EQ(maskToken("abcde"), "abcd****(5 chars)");
}

class SessionRoutes : public JobRoutes {
 protected:
  void SetUp() override {
    JobRoutes::SetUp();
    // Points at a secrets file inside the sandbox with a fixed passphrase; the secrets stored by
    // SetSecret are the ones the later Start lists.
    extra_env_ = {{"KORVO_SECRETS_PATH", sandbox_ + "/secrets.enc"},
                  {"KORVO_SECRETS_PASSPHRASE", "a passphrase for the test"}};
  }
  void SetSecret(const std::string& name, const std::string& value) {
    // Runs the program's secrets set command as a separate process and requires exit code 0.
    test::ProgramResult r =
        test::RunProgram(test::KorvoBinary(), {"secrets", "set", name, value}, ServeEnv());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_F(SessionRoutes, ListShowsNamesDomainsAndDatesNeverCookies) {
  ASSERT_NO_FATAL_FAILURE(SetSecret(
      "session:shop",
      R"({"domain":"shop.example","captured_at":"2025-01-02T03:04:05Z","expires_at":"2001-01-01T00:00:00+01:00","cookie_string":"sid=SECRET1; theme=SECRET2; cart=SECRET3"})"));
  ASSERT_NO_FATAL_FAILURE(SetSecret(
      "session:bank",
      R"({"domain":"bank.example","captured_at":"2025-01-02T03:04:05Z","expires_at":"2999-01-01T00:00:00Z","cookies":{"a":"SECRET4","b":"SECRET5"}})"));
  // A session entry that is not JSON and a secret without the 'session:' prefix are both left out
  // of the listing.
  ASSERT_NO_FATAL_FAILURE(SetSecret("session:broken", "not json"));
  ASSERT_NO_FATAL_FAILURE(SetSecret("api_key", "SECRET6"));
  ASSERT_NO_FATAL_FAILURE(Start());

  RawAnswer list = Call("GET", "/korvo/sessions");
  ASSERT_EQ(list.status, 200) << list.body << proc_->Err();
  EXPECT_EQ(list.body.find("SECRET"), std::string::npos) << list.body;
  // Bank is listed before shop, and no cookie values appear. cookie_count counts the pairs in
  // cookie_string (3) or the keys in cookies (2), and expires_at in 2001 is expired while 2999 is
  // not.
  EXPECT_EQ(
      list.body,
      R"({"sessions":[{"session_key":"bank","domain":"bank.example","captured_at":"2025-01-02T03:04:05Z","expires_at":"2999-01-01T00:00:00Z","expired":false,"cookie_count":2},)"
      R"({"session_key":"shop","domain":"shop.example","captured_at":"2025-01-02T03:04:05Z","expires_at":"2001-01-01T00:00:00+01:00","expired":true,"cookie_count":3}]})"
      "\n");
  EXPECT_EQ(Call("POST", "/korvo/sessions", "{}").status, 405);

  // The key is trimmed, so ' shop ' revokes shop.
  RawAnswer revoked = Post("/korvo/sessions/revoke", {{"session_key", " shop "}});
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(Body(revoked)["revoked"], "shop");
  // An unknown key still answers 200.
  EXPECT_EQ(Post("/korvo/sessions/revoke", {{"session_key", "never"}}).status, 200);
  // A key that is blank after trimming gets the 'required' error.
  EXPECT_EQ(Body(Post("/korvo/sessions/revoke", {{"session_key", "  "}}))["error"],
            "session_key is required");
  RawAnswer after = Call("GET", "/korvo/sessions");
  EXPECT_EQ(Body(after)["sessions"].size(), 1u);
  EXPECT_EQ(Body(after)["sessions"][0]["session_key"], "bank");
}

}  // namespace
}  // namespace korvo::dashboard
