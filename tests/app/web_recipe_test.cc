// Recipes that use the web, run by the real program against a web server on this computer: a
// price fetched as JSON, compared in a condition, written to a file and announced to a webhook.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/web_server.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, because the
// stream yields no characters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WebRecipe : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is passed through
    // data() of a writable string; the pid in the prefix keeps parallel test processes apart.
    std::string tmpl = "/tmp/korvo-webrecipe-" + std::to_string(::getpid()) + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The canonical path of the new folder is what the recipes and the expected file paths are
    // built from.
    root_ = fs::canonical(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
    // Each test needs the local web server; if it did not start, the test stops here rather than
    // failing later on unreachable addresses.
    ASSERT_TRUE(server_.Started());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // With pinned false the workspace is not pinned, so the Desktop is the home folder's own.
  test::ProgramResult korvo(const std::string& recipe_json, bool pinned = true) {
    const fs::path recipe = root_ / "recipe.json";
    std::ofstream(recipe, std::ios::trunc) << recipe_json;
    // HOME, XDG_CONFIG_HOME and TMPDIR all point inside root_, so everything the program writes is
    // removed by TearDown. With pinned false, KORVO_PROJECT_DIR is passed as an empty string.
    return test::RunProgram(test::KorvoBinary(), {"run", recipe.string()},
                            {{"HOME", home_.string()},
                             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                             {"TMPDIR", root_.string()},
                             {"KORVO_PROJECT_DIR", pinned ? (root_ / "ws").string() : ""},
                             {"KORVO_ALLOW_INTERNAL_HTTP", ""}});
  }

  // root_ is the per-test folder made by mkdtemp; home_ is its home subfolder, which keeps its
  // files across the runs of one test.
  fs::path root_, home_;
  test::WebServer server_;
};

TEST_F(WebRecipe, NotesAPriceAtOrBelowTheLimitAndTellsAWebhook) {
  const std::string recipe = R"j({"workflow_id": "price_watch", "tasks": [
      {"id": "fetch_price", "action_type": "http_request", "target": ")j" +
                             server_.URL("/api/price") + R"j(",
       "output": {"store_as": "btc"},
       "next": {"on_success": "note", "on_failure": "report_failure"}},
      {"id": "note", "action_type": "file_op", "target": "{{home_dir}}/notes/btc_price.txt",
       "payload": {"operation": "append", "content": "{{btc.bitcoin.usd}}\n"},
       "run_if": "{{btc.bitcoin.usd}} <= 80000", "next": "done"},
      {"id": "report_failure", "action_type": "notify", "target": "stdout",
       "payload": {"message": "Could not fetch the price: {{prev_output}}"}, "next": "end"},
      {"id": "done", "action_type": "notify", "target": "webhook:)j" +
                             server_.URL("/hook") + R"j(",
       "payload": {"message": "Price checked: {{btc.bitcoin.usd}}"}},
      {"id": "end", "action_type": "notify", "target": "stdout", "payload": {"message": "end"}}]})j";
  // The note file accumulates across cases: 71234.5 and 80000 pass the "<= 80000" condition and
  // are appended, 93100.25 is skipped but the webhook still runs, and the 503 reply takes the
  // on_failure branch, leaving the file unchanged and the hook uncalled.
  struct Case {
    test::Reply price;
    const char* noted;   // the file's content; nullptr: no file
    const char* hooked;  // the webhook's text; nullptr: not called
  } const cases[] = {
      {{.body = R"({"bitcoin":{"usd":71234.5}})", .content_type = "application/json"},
       "71234.5\n",
       "Price checked: 71234.5"},
      {{.body = R"({"bitcoin":{"usd":80000}})", .content_type = "application/json"},
       "71234.5\n80000\n",
       "Price checked: 80000"},
      {{.body = R"({"bitcoin":{"usd":93100.25}})", .content_type = "application/json"},
       "71234.5\n80000\n",
       "Price checked: 93100.25"},
      {{.status = 503, .body = "maintenance", .content_type = "text/plain"},
       "71234.5\n80000\n",
       nullptr},
  };
  server_.Handle("/hook", test::Reply{.body = "ok", .content_type = "text/plain"});
  const fs::path note = home_ / "notes" / "btc_price.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price.body);
    server_.Handle("/api/price", c.price);
    // The server keeps every request from earlier cases, so the count taken here lets the loop
    // drop them and look only at this run's requests.
    const std::size_t hooks_before = server_.Requests().size();
    test::ProgramResult r = korvo(recipe);
    EXPECT_EQ(slurp(note), c.noted) << r.out << r.err;
    std::vector<test::SeenRequest> seen = server_.Requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(hooks_before));
    // Only webhook calls are compared; the price fetches are removed from the list.
    std::erase_if(seen, [](const test::SeenRequest& s) { return s.path != "/hook"; });
    if (c.hooked == nullptr) {
      EXPECT_TRUE(seen.empty());
      // The failure branch's notify writes to standard error with the [korvo/notify] prefix, and
      // the text ends with the failed step's output.
      EXPECT_NE(r.err.find("[korvo/notify] Could not fetch the price: "), std::string::npos)
          << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(seen.size(), 1u);
    // The webhook receives a JSON object whose text field is the filled-in message.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"text", c.hooked}}));
  }
}

TEST_F(WebRecipe, AnswersThatAreNotUTF8OrNotReachableStillGiveAReadableResult) {
  server_.Handle("/latin1", test::Reply{.body = "Caf\xe9 cr\xe8me", .content_type = "text/plain"});
  // A target filled at run time, so that only the web step itself can refuse it.
  server_.Handle("/where", test::Reply{.body = "file:///etc/passwd", .content_type = "text/plain"});
  const std::string recipe = R"j({"workflow_id": "odd", "tasks": [
      {"id": "get", "action_type": "http_request", "target": ")j" +
                             server_.URL("/latin1") + R"j("},
      {"id": "where", "action_type": "http_request", "target": ")j" +
                             server_.URL("/where") + R"j("},
      {"id": "local_file", "action_type": "http_request",
       "target": "{{where}}", "next": {"on_failure": "fallback"}},
      {"id": "after", "action_type": "notify", "target": "stdout", "payload": {"message": "x"}},
      {"id": "fallback", "action_type": "notify", "target": "stdout",
       "payload": {"message": "fell back"}}]})j";
  // The steps run in order: the Latin-1 answer, the fetched address, then local_file, whose
  // failure jumps to fallback and skips after.
  test::ProgramResult r = korvo(recipe);
  // The result JSON comes first, its closing brace alone on a line; a summary follows.
  const std::size_t end = r.out.find("\n}");
  ASSERT_NE(end, std::string::npos) << r.out << r.err;
  // With exceptions turned off, parse returns a discarded value on bad JSON instead of throwing,
  // which the next assertion checks.
  auto result = nlohmann::json::parse(r.out.substr(0, end + 2), nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << r.out;
  const nlohmann::json tasks = result.value("tasks", nlohmann::json::array());
  // Four results are expected: get, where, local_file and fallback; after is skipped because
  // local_file failed.
  ASSERT_EQ(tasks.size(), 4u) << r.out;
  EXPECT_EQ(tasks[0].value("success", false), true);
  EXPECT_EQ(
      tasks[2].value("error", ""),
      "http_request: \"file:///etc/passwd\" is a file: address, and only http:// and https:// addresses can be fetched");
  EXPECT_EQ(tasks[3].value("task_id", ""), "fallback") << r.out;
  // The run as a whole counts as successful because the failed step had an on_failure branch that
  // ran.
  EXPECT_EQ(result.value("success", false), true) << r.out;
}

TEST_F(WebRecipe, ASavedKeyIsNeverSentToASiteThatAPlaceholderChose) {
  // The reply body is the server's own host and port, so a request built from it would reach this
  // server and show up in its request log.
  server_.Handle("/site", test::Reply{.body = "127.0.0.1:" + std::to_string(server_.Port()),
                                      .content_type = "text/plain"});
  const std::string recipe = R"j({"workflow_id": "keyed", "tasks": [
      {"id": "site", "action_type": "http_request", "target": ")j" +
                             server_.URL("/site") + R"j("},
      {"id": "call", "action_type": "http_request", "target": "http://{{site}}/api",
       "auth": "api_key"}]})j";
  test::ProgramResult r = korvo(recipe);
  // The expected text has escaped quotes because the message appears inside the JSON printed on
  // standard output.
  EXPECT_NE(
      r.out.find(
          "http_request: auth: the site of the address comes from a placeholder, so the saved key \\\"api_key\\\" could be sent anywhere"),
      std::string::npos)
      << r.out;
  // One hit means the keyed call never reached the server; only the /site fetch did.
  ASSERT_EQ(server_.Hits(), 1);
  EXPECT_EQ(server_.Requests()[0].path, "/site");
}

// Recipes written the way language models get them wrong, run as they are: the healing in front of
// the run makes them do what the person meant.
TEST_F(WebRecipe, HealedRecipesDoWhatThePersonMeant) {
  // An HTML page, so the saved text can be checked for the words without the tags.
  server_.Handle("/news",
                 test::Reply{.body = "<html><head><title>News</title></head><body>"
                                     "<h1>Headlines</h1><p>Rain tomorrow</p></body></html>"});
  // A web address saved instead of fetched, to the Desktop of a made-up user.
  const std::string save_page = R"j({"workflow_id": "news", "tasks": [
      {"id": "save page", "action_type": "file_op",
       "target": "C:\\Users\\YourName\\Desktop\\news.txt",
       "payload": {"operation": "write", "content": ")j" +
                                server_.URL("/news") + R"j("}}]})j";
  // The Desktop must exist in the test home for the Windows-style path to land there when the
  // workspace is not pinned.
  fs::create_directories(home_ / "Desktop");
  test::ProgramResult r = korvo(save_page, /*pinned=*/false);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The space in the step id "save page" becomes an underscore in the new names, and the new fetch
  // step is reported with the address it fetches.
  EXPECT_NE(
      r.out.find(
          R"(step \"save_page\" would have saved the web address itself; a new step \"save_page_fetch\" now fetches )" +
          server_.URL("/news") + " first\""),
      std::string::npos)
      << r.out;
  const std::string saved = slurp(home_ / "Desktop" / "news.txt");
  EXPECT_NE(saved.find("Headlines"), std::string::npos) << saved << r.out << r.err;
  EXPECT_NE(saved.find("Rain tomorrow"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("<h1>"), std::string::npos) << saved;
  // The saved file holds the fetched page, not the address that the recipe wrote as content.
  EXPECT_EQ(saved.find("http://"), std::string::npos) << saved;
  ASSERT_EQ(server_.Hits(), 1);
  EXPECT_EQ(server_.Requests()[0].method, "GET");

  // A condition written as a function call becomes a step that checks, and the condition reads
  // its answer: the line is added only while the file is there.
  const fs::path weekly = home_ / "weekly.txt";
  const std::string add_line = R"j({"workflow_id": "weekly", "tasks": [
      {"id": "add", "action_type": "file_op", "target": ")j" +
                               weekly.string() + R"j(",
       "payload": {"operation": "append", "content": "checked\n"},
       "run_if": "file_exists(')j" +
                               weekly.string() + R"j(')"}]})j";
  // First run: the file is absent, so the added check step answers no, the append is skipped and
  // the file is not created.
  r = korvo(add_line);
  EXPECT_NE(r.out.find(R"(a new step \"check_exists\" checks whether the file exists)"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(weekly)) << r.out << r.err;
  // The file is created before the second run, so the condition now holds and one line is appended
  // after the existing content.
  std::ofstream(weekly) << "start\n";
  r = korvo(add_line);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(slurp(weekly), "start\nchecked\n");
}

}  // namespace
}  // namespace korvo::app
