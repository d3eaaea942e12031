/*
 * Drives the MCP routes in-process: each test builds a fresh MCP server whose runner comes from
 * the app builders, adds its routes to a router, wraps that in the API guard, and calls the
 * resulting handler directly. One test follows the event-stream transport. There, a GET opens a
 * stream whose first event names a per-session message URL, and later events carry each POST's
 * answer; a Pieces object collects what the stream writes on a second thread so the test can wait
 * for each piece. Another test follows the HTTP transport, where sessions are keyed by a response
 * header. The last test checks that the guard answers before any transport does.
 */
#include "dashboard/mcp_routes.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/builders.h"
#include "dashboard/apiguard.h"
#include "mcp/mcp.h"
#include "runtime/runner.h"
#include "support/sandbox.h"

namespace korvo::dashboard {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The port the guard is told to expect; Send puts it in the Host header, and the guard test sends
// another host name with this same port.
constexpr int kPort = 9999;
// The same value goes to the guard and into every Send request, so the two always match.
const std::string kToken(64, 'a');

// What a stream wrote, piece by piece, for the test to wait on.
class Pieces {
 public:
  // Runs on the stream thread as the stream's write callback. Once Leave has run it returns false,
  // which tells the stream the client is gone; the last step of the event-stream test relies on
  // that to end the stream.
  bool Write(std::string_view p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) return false;
    pieces_.emplace_back(p);
    cv_.notify_all();
    return true;
  }
  // The next piece that is not a keep-alive comment, or "" after the time.
  std::string Next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // wait_for with a predicate returns false only if the queue is still empty at the limit, so
      // a stalled stream gives an empty string instead of hanging the test.
      if (!cv_.wait_for(lock, limit, [&] { return !pieces_.empty(); })) return "";
      std::string p = pieces_.front();
      pieces_.pop_front();
      // Pieces starting with a colon are event-stream comments and are dropped; each retry waits
      // the full limit again.
      if (!p.starts_with(":")) return p;
    }
  }
  // The client goes away: the next write fails.
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    // Only later writes fail; pieces already queued stay readable through Next.
    gone_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool gone_ = false;
};

class MCPRoutes : public test::FileSandbox {
 protected:
  // A new server and router per test, so sessions never carry over from one test to another.
  void SetUp() override {
    FileSandbox::SetUp();
    std::vector<Route> routes;
    auto server = std::make_shared<mcp::Server>();
    server->runner = app::buildRunner();
    AddMCPRoutes(routes, server);
    handler_ = apiGuard(kPort, kToken, NewRouter(std::move(routes)));
  }

  // Fills in the host, token and JSON content-type headers the guard needs. Extra headers are
  // appended after these defaults rather than replacing them.
  Response Send(std::string method, std::string target, std::string body = "",
                HeaderList extra = {}) {
    Request req;
    req.method = std::move(method);
    req.target = target;
    // The path drops the query and the target keeps it, so the message route can read session_id:
    // '/mcp/message?session_id=ab' gives the path '/mcp/message'.
    req.path = target.substr(0, target.find('?'));
    req.body = std::move(body);
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(kPort)},
                   {"X-Korvo-Token", kToken},
                   {"Content-Type", "application/json"}};
    for (auto& h : extra) req.headers.push_back(std::move(h));
    return handler_(req);
  }

  Handler handler_;
};

TEST_F(MCPRoutes, EventStreamSessionCarriesTheAnswers) {
  Response sse = Send("GET", "/mcp/sse");
  ASSERT_EQ(sse.status, 200);
  ASSERT_TRUE(sse.stream);
  EXPECT_EQ(sse.content_type, "text/event-stream");
  Pieces pieces;
  // The stream call blocks until a write fails, so it runs on its own thread and is joined at the
  // end of the test.
  std::thread stream([&] { sse.stream([&](std::string_view p) { return pieces.Write(p); }); });

  const std::string endpoint = pieces.Next();
  ASSERT_TRUE(endpoint.starts_with("event: endpoint\ndata: /mcp/message?session_id=")) << endpoint;
  // For 'data: /mcp/message?session_id=X\n\n', target becomes '/mcp/message?session_id=X' and id
  // becomes X.
  const std::string path = endpoint.substr(endpoint.find("/mcp/message"));
  const std::string target = path.substr(0, path.find('\n'));
  const std::string id = target.substr(target.find('=') + 1);
  EXPECT_EQ(id.size(), 32u);

  // The POST is only acknowledged, with 202 and an empty body; the JSON-RPC answer arrives on the
  // stream as a message event with the same id.
  Response accepted = Send("POST", target, R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, "");
  EXPECT_EQ(pieces.Next(),
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":5}\n\n");

  // A notification gets no message; the next request's answer is the next message.
  EXPECT_EQ(
      Send("POST", target, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status,
      202);
  EXPECT_EQ(Send("POST", target, R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})").status,
            202);
  const std::string listed = pieces.Next();
  ASSERT_TRUE(listed.starts_with("event: message\ndata: ")) << listed;
  // 21 is the length of 'event: message\ndata: ' (14 + 1 + 6); the trailing blank lines are
  // whitespace that the parser accepts.
  json tools = json::parse(listed.substr(21));
  EXPECT_EQ(tools["id"], "t");
  EXPECT_EQ(tools["result"]["tools"].size(), 8u);

  struct Case {
    std::string target;
    std::string body;
    int status;
    const char* error;
  } const cases[] = {
      {"/mcp/message", "{}", 400, "session_id required"},
      {"/mcp/message?session_id=", "{}", 400, "session_id required"},
      {"/mcp/message?session_id=0123", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 404,
       "session not found"},
      {target, "[1]", 400,
       "invalid JSON-RPC: batches of messages are not supported; send one JSON-RPC object per message"},
  };
  // A missing or empty session_id gives 400, an unknown id gives 404, and an array body is refused
  // as a batch even on a live session.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Response r = Send("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
  }

  // When the client goes away the stream ends at its next write and the session is gone.
  pieces.Leave();
  // Still 202 because the session exists; writing its answer fails, which ends the stream.
  EXPECT_EQ(Send("POST", target, R"({"jsonrpc":"2.0","id":9,"method":"ping"})").status, 202);
  stream.join();
  // The same target now gives 404, so the session went away when the stream ended.
  EXPECT_EQ(Send("POST", target, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 404);
}

TEST_F(MCPRoutes, HTTPTransportKeepsSessionsByHeader) {
  // initialize is sent without a session header; the new session id comes back in the
  // Mcp-Session-Id response header.
  Response init = Send(
      "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})",
      {{"Accept", "application/json, text/event-stream"}});
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.content_type, "application/json");
  EXPECT_EQ(json::parse(init.body)["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(json::parse(init.body)["id"], 0);
  std::string session;
  for (const auto& [k, v] : init.headers) {
    if (k == "Mcp-Session-Id") session = v;
  }
  ASSERT_EQ(session.size(), 32u);

  Response note = Send("POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                       {{"Mcp-Session-Id", session}});
  EXPECT_EQ(note.status, 202);

  // Asked for an event stream only, the answer comes as one event.
  Response events = Send("POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                         {{"Mcp-Session-Id", session}, {"Accept", "text/event-stream"}});
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.content_type, "text/event-stream");
  // The same event framing as the SSE transport, but delivered as the whole response body rather
  // than as a stream.
  EXPECT_EQ(events.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":2}\n\n");

  struct Case {
    const char* name;
    std::string method;
    std::string body;
    HeaderList headers;
    int status;
  } const cases[] = {
      {"no session header", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, 400},
      {"an unknown session",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"Mcp-Session-Id", std::string(32, '0')}},
       404},
      {"an unknown protocol version",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"Mcp-Session-Id", session}, {"Mcp-Protocol-Version", "1999-01-01"}},
       400},
      {"not JSON", "POST", "{", {{"Mcp-Session-Id", session}}, 400},
      {"a known session",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"Mcp-Session-Id", session}, {"Mcp-Protocol-Version", "2025-06-18"}},
       200},
      {"GET offers no stream", "GET", "", {{"Mcp-Session-Id", session}}, 405},
      {"DELETE ends the session", "DELETE", "", {{"Mcp-Session-Id", session}}, 200},
      {"which is then unknown",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {{"Mcp-Session-Id", session}},
       404},
      {"and cannot be ended twice", "DELETE", "", {{"Mcp-Session-Id", session}}, 404},
  };
  // The cases run in order on one session: the DELETE ends it, so the two cases after it expect
  // 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Send(c.method, "/mcp", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

// Each case replaces all the default headers, so the request is built by hand instead of through
// Send.
TEST_F(MCPRoutes, EveryTransportSitsBehindTheGuard) {
  struct Case {
    const char* name;
    HeaderList headers;  // replaces the usual ones
    int status;
  } const cases[] = {
      {"no token", {{"Host", "127.0.0.1:9999"}, {"Content-Type", "application/json"}}, 401},
      {"another site's page",
       {{"Host", "127.0.0.1:9999"}, {"X-Korvo-Token", kToken}, {"Origin", "https://evil.example"}},
       403},
      {"a name that resolves to this machine",
       {{"Host", "evil.example:9999"}, {"X-Korvo-Token", kToken}},
       421},
  };
  for (const char* path : {"/mcp", "/mcp/sse", "/mcp/message?session_id=x"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      Request req;
      req.method = "POST";
      req.target = path;
      req.path = std::string(path).substr(0, std::string(path).find('?'));
      req.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
      req.headers = c.headers;
      Response r = handler_(req);
      EXPECT_EQ(r.status, c.status) << r.body;
      // No stream, so the guard answered before any route could open an event stream.
      EXPECT_FALSE(r.stream);
    }
  }
}

}  // namespace
}  // namespace korvo::dashboard
