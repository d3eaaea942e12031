/*
 * Tests apiGuard, which wraps a handler and decides whether each request reaches it. The guard is
 * given port 9012, a 64-character token and an inner handler that answers "reached <path>". The
 * tables show the order of the checks. Host is checked first and gives 421 even when a valid token
 * is present. A path with hidden segments gives 400. Another site's Origin or Sec-Fetch-Site gives
 * 403. A wrong Content-Type gives 415 even when there is no token. Only after these does a missing
 * or wrong token give 401. A navigation with the right Host gets a session cookie that later
 * serves as the token.
 */
#include "dashboard/apiguard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo::dashboard {
namespace {

// Must match the port in the test Host headers; "localhost:9013" fails only because of its port.
constexpr int kPort = 9012;
const std::string kToken(64, 'a');

Handler reached() {
  return [](const Request& req) {
    Response res;
    res.status = 200;
    res.body = "reached " + req.path;
    return res;
  };
}

// Sets path and target to the same value. Tests where the raw target differs from the decoded path
// overwrite target afterwards.
Request make(std::string method, std::string path, HeaderList headers) {
  Request req;
  req.method = std::move(method);
  req.path = path;
  req.target = path;
  req.headers = std::move(headers);
  return req;
}

// Returns the first header with that name, or an empty string, which the tests read as "not set".
std::string header(const Response& res, const std::string& name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

// Token sources seen here: X-Korvo-Token, trimmed of spaces; "Bearer " with a capital B; and the
// first korvo_session cookie. A token that differs by one byte or is one character short fails.
// Only JSON bodies pass on guarded POSTs, whatever the case or charset. Multipart is accepted only
// on /korvo/upload with X-Korvo-Upload. Checkpoint paths answer a preflight from any origin, but
// /show does not.
TEST(APIGuard, AnswersEachRequestByItsClass) {
  const std::string host = "127.0.0.1:9012";
  const std::string ok_token = kToken;
  const std::string off_by_one = std::string(63, 'a') + "b";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    HeaderList headers;
    int status;
    const char* body_has;  // a piece of the body
  } const cases[] = {
      // Host first, before anything else.
      {"no Host", "GET", "/health", {}, 421, "missing Host header"},
      {"rebinding Host", "GET", "/health", {{"Host", "evil.example:9012"}}, 421, "wrong Host"},
      {"Host on another port",
       "GET",
       "/korvo/usage",
       {{"Host", "localhost:9013"}, {"X-Korvo-Token", ok_token}},
       421,
       "wrong Host"},
      {"localhost Host", "GET", "/health", {{"Host", "LocalHost:9012"}}, 200, "reached"},
      {"IPv6 Host", "GET", "/health", {{"Host", "[::1]:9012"}}, 200, "reached"},
      // Public paths pass without a token.
      {"page", "GET", "/", {{"Host", host}}, 200, "reached /"},
      // Guarded paths.
      {"no token", "GET", "/korvo/usage", {{"Host", host}}, 401, "API key required"},
      {"X-Korvo-Token",
       "GET",
       "/korvo/usage",
       {{"Host", host}, {"X-Korvo-Token", " " + ok_token + " "}},
       200,
       "reached"},
      {"token one character off",
       "GET",
       "/korvo/usage",
       {{"Host", host}, {"X-Korvo-Token", off_by_one}},
       401,
       "API key required"},
      {"token one character short",
       "GET",
       "/korvo/usage",
       {{"Host", host}, {"X-Korvo-Token", ok_token.substr(1)}},
       401,
       "API key required"},
      {"Bearer",
       "GET",
       "/mcp/sse",
       {{"Host", host}, {"Authorization", "Bearer " + ok_token}},
       200,
       "reached"},
      {"bearer in lower case",
       "GET",
       "/mcp/sse",
       {{"Host", host}, {"Authorization", "bearer " + ok_token}},
       401,
       "API key required"},
      {"session cookie",
       "GET",
       "/korvo/usage",
       {{"Host", host}, {"Cookie", "a=b; korvo_session=" + ok_token}},
       200,
       "reached"},
      {"only the first session cookie counts",
       "GET",
       "/korvo/usage",
       {{"Host", host}, {"Cookie", "korvo_session=x; korvo_session=" + ok_token}},
       401,
       "API key required"},
      {"cookie without a token",
       "GET",
       "/korvo/usage",
       {{"Host", host}, {"Cookie", "korvo_session="}},
       401,
       "API key required"},
      {"another site's Origin, even with the token",
       "POST",
       "/korvo/run",
       {{"Host", host}, {"Origin", "https://evil.example"}, {"X-Korvo-Token", ok_token}},
       403,
       "Origin: https://evil.example"},
      {"own Origin",
       "POST",
       "/korvo/run",
       {{"Host", host}, {"Origin", "http://localhost:9012"}, {"X-Korvo-Token", ok_token}},
       200,
       "reached"},
      {"cross-site fetch",
       "GET",
       "/korvo/usage",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"X-Korvo-Token", ok_token}},
       403,
       "Sec-Fetch-Site: cross-site"},
      {"same-origin fetch",
       "GET",
       "/korvo/usage",
       {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"X-Korvo-Token", ok_token}},
       200,
       "reached"},
      {"text/plain body",
       "POST",
       "/korvo/run",
       {{"Host", host}, {"Content-Type", "text/plain"}, {"X-Korvo-Token", ok_token}},
       415,
       "Content-Type must be application/json"},
      {"text/plain body before the token test",
       "POST",
       "/korvo/run",
       {{"Host", host}, {"Content-Type", "text/plain"}},
       415,
       "Content-Type must be application/json"},
      {"no content type reaches the token test",
       "POST",
       "/korvo/run",
       {{"Host", host}},
       401,
       "API key required"},
      {"JSON with a charset",
       "POST",
       "/korvo/run",
       {{"Host", host},
        {"Content-Type", " Application/JSON; charset=utf-8"},
        {"X-Korvo-Token", ok_token}},
       200,
       "reached"},
      {"upload form",
       "POST",
       "/korvo/upload",
       {{"Host", host},
        {"Content-Type", "multipart/form-data; boundary=x"},
        {"X-Korvo-Upload", "1"},
        {"X-Korvo-Token", ok_token}},
       200,
       "reached"},
      {"form elsewhere",
       "POST",
       "/korvo/run",
       {{"Host", host},
        {"Content-Type", "multipart/form-data; boundary=x"},
        {"X-Korvo-Upload", "1"},
        {"X-Korvo-Token", ok_token}},
       415,
       "Content-Type"},
      // Open paths: a preflight from anywhere, but nothing else without the token.
      {"preflight",
       "OPTIONS",
       "/korvo/checkpoint/abc/complete",
       {{"Host", host}, {"Origin", "https://any.example"}},
       200,
       ""},
      {"open path without token",
       "POST",
       "/korvo/checkpoint/abc/complete",
       {{"Host", host}, {"Origin", "https://any.example"}},
       401,
       "API key required"},
      {"open path with token",
       "POST",
       "/korvo/autocomplete",
       {{"Host", host}, {"X-Korvo-Token", ok_token}},
       200,
       "reached"},
      {"show is guarded",
       "OPTIONS",
       "/korvo/checkpoint/abc/show",
       {{"Host", host}},
       401,
       "API key required"},
  };
  // One guard answers every case, so a case must not depend on state left by another.
  Handler guard = apiGuard(kPort, kToken, reached());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = guard(make(c.method, c.path, c.headers));
    EXPECT_EQ(res.status, c.status);
    // An empty body_has is always found, since find("") returns 0, so the preflight case checks
    // only its status.
    EXPECT_NE(res.body.find(c.body_has), std::string::npos) << res.body;
    // Every 403 also carries the general explanation that the request was blocked and which
    // dashboard address is allowed.
    if (c.status == 403) {
      EXPECT_NE(res.body.find("cross-site request blocked"), std::string::npos);
      EXPECT_NE(res.body.find("the Quen Engine API only accepts requests from its own dashboard ("),
                std::string::npos);
    }
  }
}

// path is the decoded form and target the raw form sent. The guard refuses encoded dot segments,
// encoded slashes or backslashes, a NUL byte, empty segments and a trailing "..". It ignores
// encodings in the query string, and it allows a trailing slash and dots inside a segment name.
TEST(APIGuard, RefusesPathsThatHideTheirMeaning) {
  struct Case {
    std::string path;    // decoded
    std::string target;  // as sent
    bool refused;
  } const cases[] = {
      {"/korvo/../health", "/korvo/%2e%2e/health", true},
      {"/korvo/./usage", "/korvo/%2E/usage", true},
      {"/korvo//usage", "/korvo//usage", true},
      {"/korvo/usage/..", "/korvo/usage/..", true},
      {std::string("/hea\0lth", 8), "/hea%00lth", true},
      {"/korvo/a/b", "/korvo/a%2Fb", true},
      {"/korvo\\usage", "/korvo%5cusage", true},
      {"/korvo/usage", "/korvo/usage?x=%2f", false},
      {"/korvo/webhook/", "/korvo/webhook/", false},
      {"/a..b/.c", "/a..b/.c", false},
  };
  Handler guard = apiGuard(kPort, kToken, reached());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = make("GET", c.path, {{"Host", "127.0.0.1:9012"}, {"X-Korvo-Token", kToken}});
    req.target = c.target;
    Response res = guard(req);
    if (c.refused) {
      EXPECT_EQ(res.status, 400);
      EXPECT_NE(res.body.find("invalid path"), std::string::npos);
    } else {
      EXPECT_EQ(res.status, 200);
    }
  }
}

// The cookie is set only on a GET navigation for a document with the right Host. It is HttpOnly
// and SameSite=Strict, and its value is the token itself.
TEST(APIGuard, SetsTheSessionCookieOnlyOnANavigationFromTheRightHost) {
  Handler guard = apiGuard(kPort, kToken, reached());
  const HeaderList nav = {
      {"Host", "localhost:9012"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  Response opened = guard(make("GET", "/", nav));
  EXPECT_EQ(header(opened, "Set-Cookie"),
            "korvo_session=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");

  Response fetched = guard(make("GET", "/", {{"Host", "localhost:9012"}}));
  EXPECT_EQ(header(fetched, "Set-Cookie"), "");

  HeaderList rebound = nav;
  // Changes only the Host, leaving the navigation headers as they were.
  rebound[0].second = "attacker.example:9012";
  Response refused = guard(make("GET", "/", rebound));
  EXPECT_EQ(refused.status, 421);
  EXPECT_EQ(header(refused, "Set-Cookie"), "");

  Response posted = guard(make("POST", "/", nav));
  EXPECT_EQ(header(posted, "Set-Cookie"), "");
}

// A preflight of an open path gets a wildcard origin and the method list, and its body is empty
// because the inner handler is not reached.
TEST(APIGuard, PreflightOfAnOpenPathCarriesTheCORSHeadersAndNoBody) {
  Handler guard = apiGuard(kPort, kToken, reached());
  Response res = guard(make("OPTIONS", "/korvo/checkpoint/pending",
                            {{"Host", "127.0.0.1:9012"}, {"Origin", "https://shop.example"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(res, "Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
  EXPECT_NE(header(res, "Access-Control-Allow-Headers"), "");
  // No approved helper origin exists, so no page may reach into the private network.
  EXPECT_EQ(header(res, "Access-Control-Allow-Private-Network"), "");
}

// With an empty configured token, an empty header and an empty cookie must still fail, so an empty
// value never matches.
TEST(APIGuard, AServerWithoutATokenAcceptsNone) {
  Handler guard = apiGuard(kPort, "", reached());
  Request req =
      make("GET", "/korvo/usage",
           {{"Host", "127.0.0.1:9012"}, {"X-Korvo-Token", ""}, {"Cookie", "korvo_session="}});
  EXPECT_EQ(guard(req).status, 401);
}

// Strings of different length are unequal. The lengths are given explicitly so that embedded NUL
// bytes stay in the strings and are compared too.
TEST(APIGuard, ConstantTimeEqualComparesEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  } const cases[] = {
      {"", "", true},        {"abc", "abc", true},
      {"abc", "abd", false}, {"abc", "xbc", false},
      {"abc", "ab", false},  {std::string("a\0c", 3), std::string("a\0d", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace korvo::dashboard
