/*
 * Exercises HTTPClient from NewHTTPClient against a local WebServer whose paths answer with canned
 * Replies or handler functions. Each case calls client.Do with a Context and Request, then checks
 * either the result or the error's text. The text always starts with the capitalised method and
 * quoted URL. Refusals by the own-port guard go in error().refusal instead. Server hit and request
 * counts show whether a refused request was ever sent.
 */
#include "netguard/client.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "netguard/guard.h"
#include "support/sandbox.h"
#include "support/web_server.h"

namespace korvo::netguard {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::WebServer;

// A redirect with an empty body and only a Location header, with status 302 unless given.
Reply redirectTo(const std::string& where, int status = 302) {
  return Reply{.status = status, .body = "", .headers = {{"Location", where}}};
}

TEST(NetguardClient, FollowsRedirectsWithTheMethodAndHeaderRules) {
  WebServer server;
  ASSERT_TRUE(server.Started());
  // 127.0.0.1 and localhost are different hosts to the header rule, though the same server.
  const std::string other = "http://localhost:" + std::to_string(server.Port());
  // Echoes the method and body it received, so each case sees whether the redirect kept them.
  server.Handle("/end", [](const test::SeenRequest& r) {
    return Reply{.body = r.method + " " + r.body, .content_type = "text/plain"};
  });
  server.Handle("/303", redirectTo("/end", 303));
  server.Handle("/302", redirectTo("/end", 302));
  server.Handle("/307", redirectTo("/end", 307));
  server.Handle("/308", redirectTo("/end", 308));
  server.Handle("/away", redirectTo(other + "/end", 302));
  server.Handle("/nowhere", Reply{.status = 302, .body = "no location"});

  struct Case {
    const char* path;
    const char* method;
    const char* want_body;  // what /end saw
    bool auth_arrives;      // Authorization and Cookie reached /end
  } const cases[] = {
      {"/303", "POST", "GET ", true},         {"/302", "POST", "GET ", true},
      {"/307", "POST", "POST payload", true}, {"/308", "PUT", "PUT payload", true},
      {"/away", "GET", "GET ", false},
  };
  const HTTPClient client = NewHTTPClient(10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request req{.method = c.method,
                .url = server.URL(c.path),
                .headers = {{"Authorization", "Bearer t0k"}, {"Cookie", "s=1"}, {"X-Keep", "k"}}};
    if (std::string(c.method) != "GET") req.body = "payload";
    const std::size_t before = server.Requests().size();
    auto res = client.Do(Context(), req);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.want_body);
    const auto seen = server.Requests();
    // Exactly two requests per case: the redirecting path and /end.
    ASSERT_EQ(seen.size(), before + 2);
    const test::SeenRequest& end = seen.back();
    EXPECT_EQ(end.HasHeader("Authorization"), c.auth_arrives);
    EXPECT_EQ(end.HasHeader("Cookie"), c.auth_arrives);
    EXPECT_EQ(end.Header("X-Keep"), "k");
  }
  // A redirect without a Location is an ordinary answer.
  auto plain = client.Do(Context(), Request{.url = server.URL("/nowhere")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->body, "no location");
}

// Each hop redirects once, so /hop/N takes N redirects to reach /hop/0.
TEST(NetguardClient, StopsAfterTenRequestsAndAsksTheRedirectCheck) {
  WebServer server;
  ASSERT_TRUE(server.Started());
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server.Handle("/hop/0", Reply{.body = "arrived", .content_type = "text/plain"});
  for (int i = 1; i <= 10; ++i) {
    server.Handle("/hop/" + std::to_string(i), redirectTo("/hop/" + std::to_string(i - 1)));
  }
  // Records each URL the check is asked about, with the count passed in made.
  std::vector<std::pair<std::string, int>> asked;
  const HTTPClient client =
      NewHTTPClient(10s).WithRedirectCheck([&](const std::string& url, int made) -> Status {
        asked.emplace_back(url, made);
        if (url.ends_with("/hop/3")) return std::unexpected("not /hop/3");
        return {};
      });
  // Nine redirects plus the final answer make ten requests, which is within the limit. The
  // result's url is where the chain ended.
  auto nine = NewHTTPClient(10s).Do(Context(), Request{.url = server.URL("/hop/9")});
  ASSERT_TRUE(nine) << nine.error().text;
  EXPECT_EQ(nine->body, "arrived");
  EXPECT_EQ(nine->url, server.URL("/hop/0"));

  // Ten redirects would need an eleventh request, so the client stops, and the error names /hop/0,
  // the URL it did not fetch.
  auto ten = NewHTTPClient(10s).Do(Context(), Request{.url = server.URL("/hop/10")});
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().text, "Get \"" + server.URL("/hop/0") + "\": stopped after 10 redirects");

  auto stopped = client.Do(Context(), Request{.url = server.URL("/hop/5")});
  ASSERT_FALSE(stopped);
  // From /hop/5, /hop/4 is allowed with made=1, then /hop/3 is refused with made=2. The check's
  // message becomes the error text.
  EXPECT_EQ(stopped.error().text, "Get \"" + server.URL("/hop/3") + "\": not /hop/3");
  // A refusal from the redirect check is an ordinary error and leaves refusal empty.
  EXPECT_EQ(stopped.error().refusal, "");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_pair(server.URL("/hop/4"), 1));
  EXPECT_EQ(asked[1], std::make_pair(server.URL("/hop/3"), 2));
}

TEST(NetguardClient, FailsCleanlyOnBrokenAnswersAndNeverHangs) {
  WebServer server;
  ASSERT_TRUE(server.Started());
  const std::string big(8192, 'x');
  server.Handle("/big", Reply{.body = big, .content_type = "application/octet-stream"});
  server.Handle("/big-chunked", Reply{.body = big,
                                      .content_type = "application/octet-stream",
                                      .kind = Reply::Kind::kChunked});
  server.Handle("/fits", Reply{.body = std::string(1024, 'y'),
                               .content_type = "application/octet-stream",
                               .kind = Reply::Kind::kChunked});
  server.Handle("/cut", Reply{.body = "half of it", .kind = Reply::Kind::kCloseMidBody});
  server.Handle("/bad-gzip", Reply{.body = "this is not gzip at all",
                                   .content_type = "application/octet-stream",
                                   .headers = {{"Content-Encoding", "gzip"}}});
  server.Handle("/silent", Reply{.kind = Reply::Kind::kNeverAnswer});
  // Bytes that are not valid UTF-8 must come back unchanged, as checked after the loop.
  server.Handle("/bytes", Reply{.body = "caf\xe9 \xff\xfe", .content_type = "text/plain"});

  // The body limit of 4096 catches the 8192-byte answers, plain or chunked, while the 1024-byte
  // one fits. The 1500ms limit shows in errors as 1.5s.
  const HTTPClient client = NewHTTPClient(1500ms).WithBodyLimit(4096);
  struct Case {
    std::string path;
    const char* cause;  // "" when it succeeds
  } const cases[] = {
      {"/big", "the answer is larger than 4096 bytes, the most one request may read"},
      {"/big-chunked", "the answer is larger than 4096 bytes, the most one request may read"},
      {"/fits", ""},
      {"/cut", "the server closed the connection before the whole answer arrived (unexpected EOF)"},
      {"/bad-gzip", "the answer says it is compressed, but it does not decompress"},
      {"/silent", "no complete answer within the time limit of 1.5s (Client.Timeout exceeded)"},
      {"/bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto res = client.Do(Context(), Request{.url = server.URL(c.path)});
    // Each case must finish well inside 20s, whatever its outcome.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // a guard against hanging
    if (*c.cause == '\0') {
      ASSERT_TRUE(res) << res.error().text;
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text, "Get \"" + server.URL(c.path) + "\": " + c.cause);
  }
  auto bytes = client.Do(Context(), Request{.url = server.URL("/bytes")});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, "caf\xe9 \xff\xfe");

  // The program-wide cap names itself in MiB.
  server.Handle("/huge", Reply{.body = std::string(kMaxBodyBytes + 1, 'z'),
                               .content_type = "application/octet-stream",
                               .kind = Reply::Kind::kChunked});
  auto huge = NewHTTPClient(60s).Do(Context(), Request{.url = server.URL("/huge")});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text,
            "Get \"" + server.URL("/huge") +
                "\": the answer is larger than 32 MiB, the most one request may read");

  // A run that is cancelled stops waiting at once.
  Context run = Context().WithCancel();
  // Captures the Context by value and cancels it from another thread while Do is waiting.
  std::thread canceller([run] {
    std::this_thread::sleep_for(200ms);
    run.Cancel();
  });
  // With a zero time limit, the silent server is left only through the cancel, as the expected
  // error text shows.
  auto cancelled = NewHTTPClient(0ms).Do(run, Request{.url = server.URL("/silent")});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "Get \"" + server.URL("/silent") + "\": context canceled");
}

// Unsupported schemes and malformed headers are refused before any connection is opened, which is
// why the server counts no hits.
TEST(NetguardClient, SpeaksOnlyHTTPAndSendsOnlyWellFormedHeaders) {
  WebServer server;
  ASSERT_TRUE(server.Started());
  const HTTPClient client = NewHTTPClient(5s);
  const std::string port = std::to_string(server.Port());
  struct Case {
    Request req;
    std::string want;
  } const cases[] = {
      {{.url = "file:///etc/passwd"},
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {{.url = "gopher://127.0.0.1:" + port + "/"}, "unsupported protocol scheme \"gopher\""},
      {{.url = "dict://127.0.0.1:" + port + "/d:x"}, "unsupported protocol scheme \"dict\""},
      {{.method = "POST", .url = server.URL("/"), .headers = {{"X-A", "1\r\nX-Injected: 2"}}},
       "Post \"" + server.URL("/") +
           "\": header \"X-A\" has a line break in its value; a header must be one line"},
      {{.url = server.URL("/"), .headers = {{"Bad Name", "1"}}},
       "\"Bad Name\" is not a valid header name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.url);
    auto res = client.Do(Context(), c.req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text.find(c.want), std::string::npos) << res.error().text;
  }
  EXPECT_EQ(server.Hits(), 0);

  // A body goes as given: no Content-Type of curl's own, no Expect.
  server.Handle("/echo", [](const test::SeenRequest& r) {
    // Joins Content-Type, Expect and the body with '|', so "||" means neither header was sent.
    return Reply{.body = r.Header("Content-Type") + "|" + r.Header("Expect") + "|" + r.body,
                 .content_type = "text/plain"};
  });
  const std::string large(200000, 'b');
  auto posted =
      client.Do(Context(), Request{.method = "POST", .url = server.URL("/echo"), .body = large});
  ASSERT_TRUE(posted) << posted.error().text;
  EXPECT_EQ(posted->body, "||" + large);
}

class NetguardClientOwnPort : public test::FileSandbox {
 protected:
  // Resets the own port to 0 so later tests are not refused by a port left set here.
  void TearDown() override {
    SetOwnServerPort(0);
    test::FileSandbox::TearDown();
  }
};

// Every spelling of the loopback host on the dashboard port is refused, and the server sees no
// hit.
TEST_F(NetguardClientOwnPort, RefusesTheDashboardInEverySpellingBeforeConnecting) {
  WebServer dashboard;
  ASSERT_TRUE(dashboard.Started());
  dashboard.Handle("/korvo/allowed", Reply{.body = "settings"});
  SetOwnServerPort(dashboard.Port());
  const std::string port = std::to_string(dashboard.Port());
  for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "2130706433",
                                 "0x7f000001", "127.1", "0177.0.0.1"}) {
    SCOPED_TRACE(host);
    auto res = NewHTTPClient(5s).Do(
        Context(), Request{.url = "http://" + host + ":" + port + "/korvo/allowed"});
    ASSERT_FALSE(res);
    EXPECT_EQ(
        res.error().refusal,
        "a recipe may not open Quen Engine's own dashboard or API (" + host + ":" + port +
            "): settings such as allowed programs and folders are changed by a person in the app");
  }
  EXPECT_EQ(dashboard.Hits(), 0);
  // Loopback on another port stays open: local AI servers and home devices live there.
  WebServer other;
  other.Handle("/", Reply{.body = "ok"});
  auto fine = NewHTTPClient(5s).Do(Context(), Request{.url = other.URL("/")});
  ASSERT_TRUE(fine) << fine.error().text;
  EXPECT_EQ(fine->body, "ok");
}

}  // namespace
}  // namespace korvo::netguard
