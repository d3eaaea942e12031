/*
 * Tests the notify step, which takes payload.message, fills its placeholders from the pipeline
 * context and sends it either to standard output, where it ends up in the log, or to a webhook as
 * a JSON POST. The first test runs a table of stdout targets and refusals, each against a fresh
 * fake context, then reads the log captured across all cases. The second starts two local web
 * servers, one as the hook and one registered with netguard as the program's own server. It then
 * checks which requests reach each.
 */
#include "handlers/notify.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "netguard/guard.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/web_server.h"

namespace korvo::handlers {
namespace {

// An empty target and a target filled from "{{where}}" both act as stdout. Target names are
// matched with case, so "Stdout" is refused like any unknown scheme. A missing, empty or
// non-string message all give the same error.
TEST(NotifyHandler, AnswersOrRefuses) {
  struct Case {
    const char* target;
    nlohmann::json payload;
    bool ok;
    const char* want;  // Data when ok, else Error
  } const cases[] = {
      {"stdout", {{"message", "{{summary}}"}}, true, "3 files"},
      {"", {{"message", "plain"}}, true, "plain"},
      {"{{where}}", {{"message", "hi"}}, true, "hi"},
      {"stdout", nullptr, false, "notify: payload.message is required"},
      {"stdout", {{"message", ""}}, false, "notify: payload.message is required"},
      {"stdout", {{"message", 5}}, false, "notify: payload.message is required"},
      {"email:me",
       {{"message", "hi"}},
       false,
       R"(notify: unsupported target "email:me" (supported: stdout, webhook:url))"},
      {"Stdout",
       {{"message", "hi"}},
       false,
       R"(notify: unsupported target "Stdout" (supported: stdout, webhook:url))"},
  };
  // The capture spans every case, so the one expected line comes from the first case, whose
  // "{{summary}}" fills to "3 files".
  test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " / " << c.payload.dump());
    test::FakePipelineContext pc({{"summary", "3 files"}, {"where", "stdout"}});
    Output out =
        NotifyHandler().Execute(Context{}, test::MakeTask("notify", c.target, c.payload), pc);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("[korvo/notify] 3 files\n"), std::string::npos) << text;
}

class NotifyWebhook : public test::FileSandbox {
 protected:
  // Clears the own-server port that the webhook test sets, so it does not carry over into later
  // tests.
  void TearDown() override {
    netguard::SetOwnServerPort(0);
    test::FileSandbox::TearDown();
  }
};

TEST_F(NotifyWebhook, PostsTheMessageThroughTheWebStep) {
  test::WebServer hook;
  ASSERT_TRUE(hook.Started());
  hook.Handle("/hook", test::Reply{.body = "accepted", .content_type = "text/plain"});
  hook.Handle("/broken", test::Reply{.status = 500, .body = "oops"});
  test::WebServer dashboard;
  ASSERT_TRUE(dashboard.Started());
  // With the dashboard's port registered, a webhook aimed at it is refused, and the error names
  // its host and port.
  netguard::SetOwnServerPort(dashboard.Port());
  const std::string own = "localhost:" + std::to_string(dashboard.Port());
  struct Case {
    std::string target;
    bool ok;
    std::string want;  // Data when ok, else Error
  } const cases[] = {
      {"webhook:" + hook.URL("/hook"), true, "accepted"},
      {"webhook:{{where}}", true, "accepted"},
      {"webhook:" + hook.URL("/broken"), false, "http_request: server returned 500"},
      {"webhook:http://" + own + "/korvo/run", false,
       "a recipe may not open Quen Engine's own dashboard or API (" + own +
           "): settings such as allowed programs and folders are changed by a person in the app"},
      {"webhook:file:///etc/passwd", false,
       "http_request: \"file:///etc/passwd\" is a file: address, and only http:// and https:// addresses can be fetched"},
      {"webhook:", false, "http_request: target URL is required"},
      {"Webhook:" + hook.URL("/hook"), false,
       "notify: unsupported target \"Webhook:" + hook.URL("/hook") +
           "\" (supported: stdout, webhook:url)"},
  };
  // In the second case the webhook URL itself is filled from "{{where}}". The summary holds <, &
  // and quotes, so the body shows the text arrives unescaped inside the JSON.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    test::FakePipelineContext pc(
        {{"summary", "3 files <ok> & \"done\""}, {"where", hook.URL("/hook")}});
    Output out = NotifyHandler().Execute(
        Context{}, test::MakeTask("notify", c.target, {{"message", "{{summary}}"}}), pc);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }
  // Only three requests arrive: the two successful posts and the one to /broken. The refused,
  // file:, empty and capitalised "Webhook:" targets send nothing.
  const auto seen = hook.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const test::SeenRequest& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"text", "3 files <ok> & \"done\""}}));
  }
  // The refusal of the own-server address sends no request at all to the dashboard.
  EXPECT_EQ(dashboard.Hits(), 0);
}

}  // namespace
}  // namespace korvo::handlers
