/*
 * Tests the http_request step against a local web server, with a real encrypted credential store
 * and the runner's pipeline context supplying placeholder values. Each case runs the handler once
 * and checks both its Output and what the server saw, including that a refused request never
 * reaches the server. SetUp unsets the variable for internal addresses so outcomes do not depend
 * on the caller's environment. TearDown resets the own-server port, which netguard holds as a
 * setting shared between tests.
 */
#include "handlers/http_request.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/log.h"
#include "netguard/guard.h"
#include "runtime/context.h"
#include "secrets/store.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/web_server.h"

namespace korvo::handlers {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::SeenRequest;

// Headers the handler is expected to send when a step names no User-Agent or Accept; a step's own
// value replaces them.
const char* const kDefaultUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/127.0.0.0 Safari/537.36";
const char* const kDefaultAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

// A real web server, a real credential store in a private home folder and the runner's own
// pipeline context.
class HTTPRequestStep : public test::FileSandbox {
 protected:
  void SetUp() override {
    test::FileSandbox::SetUp();
    env_.Set("KORVO_ALLOW_INTERNAL_HTTP", nullptr);
    ASSERT_TRUE(server_.Started());
    // The store file lives in the sandbox, so each test starts with only api_key saved.
    auto store = secrets::Store::New(sandbox_ + "/secrets.enc", "test passphrase");
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
    ASSERT_TRUE(store_->Set("api_key", "s3cret"));
    pc_ = std::make_unique<runtime::pipelineContext>(store_.get());
    // host lets a target take its site from a placeholder, crlf holds a line break for the header
    // check, and gopher yields a non-web scheme through a placeholder.
    pc_->set("name", "Ada");
    pc_->set("host", "127.0.0.1:" + std::to_string(server_.Port()));
    pc_->set("crlf", "a\r\nX-Injected: 1");
    pc_->set("gopher", "gopher://127.0.0.1:" + std::to_string(server_.Port()) + "/");
  }
  void TearDown() override {
    netguard::SetOwnServerPort(0);
    test::FileSandbox::TearDown();
  }

  // The task id is fixed to "fetch", which shows in log lines and in the task handed to a browser
  // handler; the default handler has its own client and no browser handler.
  Output run(const std::string& target, nlohmann::json payload = nullptr, std::string auth = "",
             HTTPRequestHandler handler = HTTPRequestHandler()) {
    schema::Task task = test::MakeTask("http_request", target, std::move(payload));
    task.id = "fetch";
    task.auth = std::move(auth);
    return handler.Execute(Context(), task, *pc_);
  }

  test::WebServer server_;
  std::unique_ptr<secrets::Store> store_;
  std::unique_ptr<runtime::pipelineContext> pc_;
};

TEST_F(HTTPRequestStep, SendsWhatTheStepNamesAndAnswersThePage) {
  server_.Handle("/page", Reply{.body = "<html><body><h1>Title</h1><p>Hello &amp; welcome</p>"
                                        "<script>var x=1;</script></body></html>"});
  server_.Handle("/price", Reply{.body = R"({"bitcoin":{"usd":71234.5}})",
                                 .content_type = "application/json"});
  server_.Handle("/echo", Reply{.body = "ok", .content_type = "text/plain"});
  server_.Handle("/api.github.com/search", Reply{.status = 403, .body = "rate limited"});
  using Check = std::function<void(const SeenRequest&)>;
  const Check any = [](const SeenRequest&) {};  // sent, nothing more to look at
  struct Case {
    const char* name;
    std::string target;
    nlohmann::json payload;
    std::string auth;
    bool ok;
    std::string want;  // Data when ok, else Error
    Check check;
  };
  const std::string page =
      "<html><body><h1>Title</h1><p>Hello &amp; welcome</p>"
      "<script>var x=1;</script></body></html>";
  // strip_html and extract_text reduce the page to visible text, one line per block, with entities
  // decoded and scripts dropped, e.g. "<h1>Title</h1><p>Hello &amp; welcome</p>" gives
  // "Title\nHello & welcome". Only a JSON true turns them on; the string "true" leaves the page as
  // sent.
  const Case cases[] = {
      {"page as text",
       "/page",
       {{"strip_html", true}},
       "",
       true,
       "Title\nHello & welcome",
       [](const SeenRequest& r) {
         EXPECT_EQ(r.method, "GET");
         EXPECT_EQ(r.Header("User-Agent"), kDefaultUA);
         EXPECT_EQ(r.Header("Accept"), kDefaultAccept);
         EXPECT_FALSE(r.HasHeader("Authorization"));
       }},
      {"extract_text", "/page", {{"extract_text", true}}, "", true, "Title\nHello & welcome", any},
      {"a text true is not a flag", "/page", {{"strip_html", "true"}}, "", true, page, any},
      {"JSON as it is", "/price", nullptr, "", true, R"({"bitcoin":{"usd":71234.5}})", any},
      {"404 keeps the page", "/missing", nullptr, "", false, "http_request: server returned 404",
       any},
      {"JSON body, placeholders deep inside",
       "/echo",
       {{"method", "post"},
        {"body", {{"items", {1, "{{name}}", {{"who", "{{name}}"}}}}, {"n", nullptr}}}},
       "",
       true,
       "ok",
       [](const SeenRequest& r) {
         // Placeholders are filled at any depth in a JSON body, the body is sent compact, and no
         // Content-Type is added for it; a null body is sent as the text null.
         EXPECT_EQ(r.method, "POST");
         EXPECT_EQ(r.body, R"({"items":[1,"Ada",{"who":"Ada"}],"n":null})");
         EXPECT_FALSE(r.HasHeader("Content-Type"));
       }},
      {"text body filled",
       "/echo",
       {{"method", "PUT"}, {"body", "hello {{name}}"}},
       "",
       true,
       "ok",
       [](const SeenRequest& r) {
         EXPECT_EQ(r.method, "PUT");
         EXPECT_EQ(r.body, "hello Ada");
       }},
      {"null body",
       "/echo",
       {{"method", "PATCH"}, {"body", nullptr}},
       "",
       true,
       "ok",
       [](const SeenRequest& r) { EXPECT_EQ(r.body, "null"); }},
      {"headers: canonical names, filled, defaults replaced",
       "/echo",
       {{"headers",
         {{"content-type", "application/json"},
          {"x-api-KEY", "{{name}}"},
          {"user-agent", "mine/1.0"},
          {"x-number", 5}}}},
       "",
       true,
       "ok",
       [](const SeenRequest& r) {
         // Header names are put in canonical form, e.g. x-api-KEY becomes X-Api-Key, and values
         // are filled; a non-string value such as 5 is not sent.
         EXPECT_EQ(r.Header("Content-Type"), "application/json");
         EXPECT_EQ(r.Header("X-Api-Key"), "Ada");
         EXPECT_EQ(r.Header("User-Agent"), "mine/1.0");
         EXPECT_EQ(r.Header("Accept"), kDefaultAccept);
         EXPECT_FALSE(r.HasHeader("X-Number"));
       }},
      {"saved key as a bearer token over http to this computer", "/echo", nullptr, "api_key", true,
       "ok", [](const SeenRequest& r) { EXPECT_EQ(r.Header("Authorization"), "Bearer s3cret"); }},
      {"auth none", "/echo", nullptr, "none", true, "ok",
       [](const SeenRequest& r) { EXPECT_FALSE(r.HasHeader("Authorization")); }},
      {"the recipe's own Authorization wins",
       "/echo",
       {{"headers", {{"authorization", "Token abc"}}}},
       "api_key",
       true,
       "ok",
       [](const SeenRequest& r) { EXPECT_EQ(r.Header("Authorization"), "Token abc"); }},
      {"unknown key", "/echo", nullptr, "nokey", false,
       "http_request: auth: korvo/secrets: credential \"nokey\" not found — add it with 'korvo secrets set nokey <value>'",
       nullptr},
      {"site from a placeholder with a saved key", "http://{{host}}/echo", nullptr, "api_key",
       false,
       "http_request: auth: the site of the address comes from a placeholder, so the saved key \"api_key\" could be sent anywhere; write the site (https://name) out in the target",
       nullptr},
      {"site from a placeholder without a key", "http://{{host}}/echo", nullptr, "", true, "ok",
       any},
      {"GitHub's limit", "/api.github.com/search", nullptr, "", false,
       "GitHub limits searches without a sign-in. Try again in a minute.", any},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A target not starting with http is a path on the test server.
    const std::string target = c.target.starts_with("http") ? c.target : server_.URL(c.target);
    const int before = server_.Hits();
    Output out = run(target, c.payload, c.auth);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    // A null check marks a case refused before sending: an unknown saved key, or a saved key with
    // the site taken from a placeholder. The hit count must not move and Data stays empty.
    if (c.check == nullptr) {
      EXPECT_EQ(server_.Hits(), before) << "nothing may be sent";
      EXPECT_EQ(out.Data, "");
      continue;
    }
    ASSERT_EQ(server_.Hits(), before + 1);
    // Status expected in Meta: 200 on success, 404 for the missing page, 403 for the rate-limited
    // search.
    EXPECT_EQ(out.Meta.value("status_code", 0), c.ok ? 200 : c.target == "/missing" ? 404 : 403);
    c.check(server_.Requests().back());
  }
  // A 404 fails, but Data still holds the body the server sent.
  Output missing = run(server_.URL("/missing"));
  EXPECT_EQ(missing.Data, "not found");
}

TEST_F(HTTPRequestStep, RefusesBadTargetsWithASentenceAndSendsNothing) {
  // For the long case the address is base, "/" and 8200 bytes, so the message names base.size() +
  // 8201.
  const std::string base = "http://127.0.0.1:" + std::to_string(server_.Port());
  struct Case {
    std::string target;
    nlohmann::json payload;
    std::string want;
  } const cases[] = {
      {"", nullptr, "http_request: target URL is required"},
      {"/relative/path", nullptr,
       "http_request: \"/relative/path\" is not a full web address; it must begin with http:// or https://"},
      {"127.0.0.1/x", nullptr,
       "http_request: \"127.0.0.1/x\" is not a full web address; it must begin with http:// or https://"},
      {base + "/" + std::string(8200, 'a'), nullptr,
       "http_request: the address is " + std::to_string(base.size() + 8201) +
           " bytes long; the most a step may fetch is 8192 bytes (8 KiB). Send long data in the body instead"},
      {base + "/a b", nullptr, "http_request: invalid URL \"" + base + "/a b\""},
      {"http://bücher.example/", nullptr,
       "http_request: the site name \"bücher.example\" has letters outside plain ASCII; write it in its xn-- form"},
      {"http://ada:pw@127.0.0.1:" + std::to_string(server_.Port()) + "/", nullptr,
       "http_request: the address holds a user name or password before \"@\"; save the password with korvo secrets and name it in the step's auth instead"},
      {"http://127.0.0.1:0/", nullptr, "http_request: invalid URL \"http://127.0.0.1:0/\""},
      {"http://127.0.0.1:65536/", nullptr, "http_request: invalid URL \"http://127.0.0.1:65536/\""},
      {base + "/%zz", nullptr, "http_request: invalid URL \"" + base + "/%zz\""},
      {"file:///etc/passwd", nullptr,
       "http_request: \"file:///etc/passwd\" is a file: address, and only http:// and https:// addresses can be fetched"},
      {"{{gopher}}", nullptr,
       "http_request: \"gopher://127.0.0.1:" + std::to_string(server_.Port()) +
           "/\" is a gopher: address, and only http:// and https:// addresses can be fetched"},
      {"dict://127.0.0.1:" + std::to_string(server_.Port()) + "/d:word", nullptr,
       "http_request: \"dict://127.0.0.1:" + std::to_string(server_.Port()) +
           "/d:word\" is a dict: address, and only http:// and https:// addresses can be fetched"},
      {base + "/h",
       {{"headers", {{"X-A", "{{crlf}}"}}}},
       "http_request: Get \"" + base +
           "/h\": header \"X-A\" has a line break in its value; a header must be one line"},
      {base + "/h",
       {{"method", "GE T"}},
       "http_request: build request: net/http: invalid method \"GE T\""},
  };
  // Addresses must be absolute http or https with an ASCII site name, no user info, a port from 1
  // to 65535 and valid escapes. A placeholder that expands to another scheme is refused like one
  // written out, and bad headers and methods are refused before sending.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    Output out = run(c.target, c.payload);
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.want);
    EXPECT_EQ(out.Data, "");
  }
  EXPECT_EQ(server_.Hits(), 0);
}

// A 403 HTML challenge page fails with a sentence when there is no browser handler. With one, a
// GET is handed over as a browser_op task with the same id and target and an empty payload, so
// headers are not carried. Its Output comes back with the challenge note added to Meta. A POST is
// never handed over, and the same words in a JSON answer are an ordinary 403.
TEST_F(HTTPRequestStep, ChallengePagesGoToTheBrowserOnlyForAGet) {
  const std::string wall =
      "<html><head><title>Just a moment...</title></head><body><div>Checking your browser</div></body></html>";
  server_.Handle("/wall", Reply{.status = 403, .body = wall});
  server_.Handle("/wall.json", Reply{.status = 403,
                                     .body = R"({"title":"<html> Just a moment"})",
                                     .content_type = "application/json"});
  test::LogCapture log;

  Output alone = run(server_.URL("/wall"));
  EXPECT_FALSE(alone.Success);
  EXPECT_EQ(
      alone.Error,
      "http_request: Cloudflare challenge detected (HTTP 403) at " + server_.URL("/wall") +
          ". Opening such a page in a browser for you is not in this build yet; open it yourself and copy what you need.");
  EXPECT_EQ(alone.Meta["challenge"], "Cloudflare challenge detected (HTTP 403)");
  EXPECT_EQ(alone.Meta["status_code"], 403);

  schema::Task seen;
  auto browser = std::make_shared<test::FuncHandler>([&](const Context&, const schema::Task& t,
                                                         PipelineContext&) {
    seen = t;
    return Output{
        .Success = true, .Data = "page text after the person's help", .Meta = {{"status", "ok"}}};
  });
  Output handed = run(server_.URL("/wall"), {{"headers", {{"X-A", "1"}}}}, "",
                      HTTPRequestHandler(std::nullopt, browser));
  EXPECT_TRUE(handed.Success);
  EXPECT_EQ(handed.Data, "page text after the person's help");
  EXPECT_EQ(handed.Meta["challenge"], "Cloudflare challenge detected (HTTP 403)");
  EXPECT_EQ(handed.Meta["status"], "ok");
  EXPECT_EQ(seen.action_type, "browser_op");
  EXPECT_EQ(seen.target, server_.URL("/wall"));
  EXPECT_EQ(seen.payload, nlohmann::json::object());
  EXPECT_EQ(seen.id, "fetch");

  Output posted = run(server_.URL("/wall"), {{"method", "POST"}, {"body", "x"}}, "",
                      HTTPRequestHandler(std::nullopt, browser));
  EXPECT_FALSE(posted.Success);
  EXPECT_EQ(
      posted.Error,
      "http_request: Cloudflare challenge detected (HTTP 403) at " + server_.URL("/wall") +
          ". A page that needs a sign-in has to be opened with a browser_op step, not sent a POST.");
  EXPECT_EQ(posted.Meta["status_code"], 403);

  Output data = run(server_.URL("/wall.json"));
  EXPECT_EQ(data.Error, "http_request: server returned 403");
  EXPECT_EQ(data.Data, R"({"title":"<html> Just a moment"})");

  // The hand-off is logged under the task id.
  const std::string text = log.Text();
  EXPECT_NE(text.find("korvo/http_request[fetch]: Cloudflare challenge detected (HTTP 403) at " +
                      server_.URL("/wall") + ": opening it in a browser instead"),
            std::string::npos)
      << text;
}

TEST_F(HTTPRequestStep, RedirectsTimeLimitsAndTheDashboard) {
  server_.Handle("/hop/0", Reply{.body = "arrived", .content_type = "text/plain"});
  for (int i = 1; i <= 10; ++i) {
    server_.Handle(
        "/hop/" + std::to_string(i),
        Reply{.status = 301, .headers = {{"Location", "/hop/" + std::to_string(i - 1)}}});
  }
  server_.Handle("/silent", Reply{.kind = Reply::Kind::kNeverAnswer});
  server_.Handle("/big", Reply{.body = std::string(5000, 'b'), .kind = Reply::Kind::kChunked});

  // Going from /hop/n to /hop/0 takes n redirects: 9 succeed, while 10 fail naming /hop/0, where
  // the tenth redirect pointed.
  Output nine = run(server_.URL("/hop/9"));
  EXPECT_TRUE(nine.Success) << nine.Error;
  EXPECT_EQ(nine.Data, "arrived");
  Output ten = run(server_.URL("/hop/10"));
  EXPECT_EQ(ten.Error,
            "http_request: Get \"" + server_.URL("/hop/0") + "\": stopped after 10 redirects");

  // 700ms timeout and a 4096-byte body limit. The silent page never answers, so the step must give
  // up near the timeout (15s is a loose bound), and the 5000-byte chunked page is over the limit.
  const HTTPRequestHandler quick(netguard::NewHTTPClient(700ms).WithBodyLimit(4096));
  const auto started = std::chrono::steady_clock::now();
  Output slow = run(server_.URL("/silent"), nullptr, "", quick);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(slow.Error,
            "http_request: Get \"" + server_.URL("/silent") +
                "\": no complete answer within the time limit of 700ms (Client.Timeout exceeded)");
  Output big = run(server_.URL("/big"), nullptr, "", quick);
  EXPECT_EQ(big.Error,
            "http_request: Get \"" + server_.URL("/big") +
                "\": the answer is larger than 4096 bytes, the most one request may read");
  // The given client still checks every redirect's address.
  server_.Handle(
      "/to-dashboard",
      Reply{.status = 302, .headers = {{"Location", "http://localhost:9010/korvo/allowed"}}});
  // With the own port set to 9010, the redirect's target counts as the engine's own dashboard and
  // is refused.
  netguard::SetOwnServerPort(9010);
  Output redirected = run(server_.URL("/to-dashboard"), nullptr, "", quick);
  EXPECT_EQ(
      redirected.Error,
      "http_request: Get \"http://localhost:9010/korvo/allowed\": a recipe may not open Quen Engine's own dashboard or API (localhost:9010): settings such as allowed programs and folders are changed by a person in the app");

  // The own dashboard, named so that only the connected address shows it.
  netguard::SetOwnServerPort(server_.Port());
  // Every form of the host is refused before connecting, so the hit count stays the same; this
  // message carries no http_request prefix.
  const int before = server_.Hits();
  for (const std::string host : {"localhost", "2130706433", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    const std::string hp = host + ":" + std::to_string(server_.Port());
    Output own = run("http://" + hp + "/korvo/allowed");
    EXPECT_EQ(
        own.Error,
        "a recipe may not open Quen Engine's own dashboard or API (" + hp +
            "): settings such as allowed programs and folders are changed by a person in the app");
  }
  EXPECT_EQ(server_.Hits(), before);
}

// A {{session:name}} placeholder in a Cookie header expands to a saved sign-in's cookies only when
// its domain matches the request's host. A domain with a leading dot is named without it in the
// warning. A mismatch sends the header empty with a warning in Meta, while an unsaved name expands
// to nothing without a warning. Spaces inside the braces are allowed and text after the
// placeholder is kept.
TEST_F(HTTPRequestStep, SavedSignInsGoOnlyToTheirOwnSite) {
  ASSERT_TRUE(store_->Set("session:local", R"({"domain":"127.0.0.1","cookie_string":"sid=42"})"));
  ASSERT_TRUE(store_->Set("session:shop", R"({"domain":".shop.example","cookies":{"sid":"7"}})"));
  server_.Handle("/me", [](const SeenRequest& r) {
    return Reply{.body = "cookie=" + r.Header("Cookie"), .content_type = "text/plain"};
  });
  struct Case {
    const char* header;
    const char* want_data;
    const char* want_warning;  // "" for none
  } const cases[] = {
      {"{{session:local}}", "cookie=sid=42", ""},
      {"{{ session:local }}; theme=dark", "cookie=sid=42; theme=dark", ""},
      {"{{session:nothing_saved}}", "cookie=", ""},
      {"{{session:shop}}", "cookie=",
       "the saved sign-in \"shop\" belongs to \"shop.example\", so the Cookie header was left empty for \"127.0.0.1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Output out = run(server_.URL("/me"), {{"headers", {{"cookie", c.header}}}});
    EXPECT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, c.want_data);
    EXPECT_EQ(out.Meta.value("warning", ""), c.want_warning);
  }
}

}  // namespace
}  // namespace korvo::handlers
