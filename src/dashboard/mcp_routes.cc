// The dashboard's MCP transports.
#include "dashboard/mcp_routes.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "mcp/mcp.h"
#include "mcp/sessions.h"

namespace korvo::dashboard {
namespace {

using nlohmann::json;

// A comment line on an idle stream, so a client that has gone away is noticed.
constexpr std::chrono::seconds kKeepAlive{15};

// State shared by the three MCP routes and by the detached threads that answer '/mcp/message'.
// Each holder keeps it through a shared_ptr, so it lives as long as any route or pending answer.
// 'streams' maps the session id of each open event stream to the queue its answers are pushed
// onto. 'http' holds the session ids of the HTTP transport. 'server' is what 'handleRequest'
// answers from.
struct MCPState {
  std::shared_ptr<const mcp::Server> server;
  mcp::SessionTable streams;
  mcp::HTTPSessions http;
};

// Value of one hex digit, or -1, so that 'queryValue' decodes only a '%' followed by two valid hex
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first value of the query parameter, decoded; "" when absent.
std::string queryValue(std::string_view target, std::string_view name) {
  // Walks the '&'-separated pairs after the first '?'. For "?a=1&session_id=ab%2Fc+d" it returns
  // "ab/c d". A pair with no '=' gives "", the same as an absent parameter.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // The name is matched before any decoding, so a percent-encoded parameter name never matches.
    if (pair.substr(0, eq) != name) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A '%' without two hex digits after it, as in "%4" or "%zz", is kept literally.
      if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 &&
          hexValue(raw[i + 2]) >= 0) {
        out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        i += 2;
      } else {
        // '+' becomes a space, as in form encoding.
        out += raw[i] == '+' ? ' ' : raw[i];
      }
    }
    return out;
  }
  return "";
}

// Only allocates the session id here; the session is registered when the stream callback starts
// running. A failed id allocation answers 500 with no stream.
Response sseStream(const std::shared_ptr<MCPState>& state) {
  auto id = mcp::NewSessionID();
  if (!id) return JSONReply(500, {{"error", id.error()}});
  Response res;
  res.status = 200;
  res.content_type = "text/event-stream";
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("Connection", "keep-alive");
  res.stream = [state, id = *id](const StreamWrite& write) {
    auto queue = std::make_shared<mcp::SessionQueue>();
    // Entered only once the stream runs, so a stream the server refuses leaves no session.
    state->streams.Add(id, queue);
    // Runs on every exit from the callback. Closing the queue makes later pushes from answering
    // threads fail, and removing the id makes '/mcp/message' answer 404. It is declared after
    // 'queue', so it is destroyed first and its references are still valid when it runs.
    struct Leave {
      MCPState& s;
      const std::string& id;
      mcp::SessionQueue& q;
      ~Leave() {
        q.Close();
        s.streams.Remove(id);
      }
    } leave{*state, id, *queue};
    // The first event tells the client where to POST its messages, with this stream's session id
    // in the query. A failed write means the client is gone.
    if (!write("event: endpoint\ndata: /mcp/message?session_id=" + id + "\n\n")) return;
    for (;;) {
      // Waits at most 'kKeepAlive' for an answer. On timeout it returns nullopt and a comment line
      // is written instead, so a dead connection shows up as a failed write within about 15
      // seconds.
      std::optional<std::string> m = queue->Next(std::chrono::steady_clock::now() + kKeepAlive);
      // A closed queue ends the stream even when 'Next' has just returned a message.
      if (queue->Closed()) return;
      if (!m) {
        if (!write(": keep-alive\n\n")) return;
        continue;
      }
      if (!write("event: message\ndata: " + *m + "\n\n")) return;
    }
  };
  return res;
}

// Answers 202 at once and sends the JSON-RPC answer later, as an event on the stream whose id is
// given in 'session_id'.
Response sseMessage(const std::shared_ptr<MCPState>& state, const Request& req) {
  const std::string id = queryValue(req.target, "session_id");
  if (id.empty()) return JSONReply(400, {{"error", "session_id required"}});
  std::shared_ptr<mcp::SessionQueue> queue = state->streams.Find(id);
  if (!queue) return JSONReply(404, {{"error", "session not found"}});
  // Bytes past 'kMaxMCPMessageBytes' are cut off rather than refused, so an oversized message
  // reaches the parser incomplete.
  const std::string_view body = std::string_view(req.body).substr(0, kMaxMCPMessageBytes);
  auto parsed = base::ParseJSON(body);
  // A message that is itself a JSON-RPC response from the client is acknowledged and not handled.
  if (parsed && mcp::IsResponse(*parsed)) return Response{.status = 202, .body = ""};
  auto message = mcp::ParseRequest(body);
  if (!message) return JSONReply(400, {{"error", "invalid JSON-RPC: " + message.error()}});
  // Handled on a task of its own: a tool call may run for long, and the answer goes out on the
  // stream.
  std::thread([state, queue, request = std::move(*message)] {
    try {
      // The lambda holds 'state' and 'queue' by shared_ptr, so both stay valid after this request
      // has been answered and after the stream has closed.
      mcp::handleRequest(request, *state->server, [&queue](const mcp::jsonRPCResponse& r) {
        // 'PushResponse' returns false when the answer could not be queued, for example after
        // 'Leave' has closed the queue.
        if (!queue->PushResponse(mcp::WriteResponse(r))) {
          base::Log(
              "korvo/mcp: warning: the session has ended or read nothing for 30 seconds; its answer is lost and the client reconnects");
        }
      });
    } catch (...) {
      base::Log("korvo/mcp: a message ended with an exception");
    }
  }).detach();
  return Response{.status = 202, .body = ""};
}

// The -32xxx answer of the HTTP transport for a message it will not handle.
Response httpError(int status, int code, const std::string& message) {
  // Builds an error response with no id, because the message was refused before its id was used.
  mcp::jsonRPCResponse r;
  r.error = mcp::jsonRPCError{.code = code, .message = message};
  Response res;
  res.status = status;
  res.content_type = "application/json";
  res.body = mcp::WriteResponse(r) + "\n";
  return res;
}

bool acceptsOnlyEvents(const Request& req) {
  const std::string accept = req.Header("Accept");
  return accept.find("text/event-stream") != std::string::npos &&
         accept.find("application/json") == std::string::npos &&
         accept.find("*/*") == std::string::npos;
}

// Exact match against each entry of 'mcp::kProtocolVersions'.
bool knownVersion(std::string_view v) {
  for (const char* known : mcp::kProtocolVersions) {
    if (v == known) return true;
  }
  return false;
}

// DELETE ends a session. An "initialize" request skips the session checks and opens a new session
// after it has been answered. Any other message needs a known 'Mcp-Session-Id'. Notifications and
// client responses are handled with their output dropped and get 202. Requests are answered in the
// body of this same HTTP response.
Response httpTransport(const std::shared_ptr<MCPState>& state, const Request& req) {
  const std::string session = req.Header("Mcp-Session-Id");
  if (req.method == "DELETE") {
    if (session.empty()) return JSONReply(400, {{"error", "Mcp-Session-Id header required"}});
    if (!state->http.End(session)) return JSONReply(404, {{"error", "session not found"}});
    return JSONReply(200, json::object());
  }
  const std::string_view body = std::string_view(req.body).substr(0, kMaxMCPMessageBytes);
  auto message = mcp::ParseRequest(body);
  if (!message) return httpError(400, -32700, "Parse error: " + message.error());
  // An "initialize" with no id is a notification, so it goes through the session checks like any
  // other message.
  const bool initialize = message->method == "initialize" && message->id.has_value();
  if (!initialize) {
    if (session.empty()) {
      return httpError(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    }
    if (!state->http.Known(session)) return httpError(404, -32001, "Session not found");
    // A missing version header passes; only a present, unknown version is refused.
    if (std::string v = req.Header("Mcp-Protocol-Version"); !v.empty() && !knownVersion(v)) {
      return httpError(400, -32000, "Bad Request: unsupported protocol version " + v);
    }
  }
  auto parsed = base::ParseJSON(body);
  // No id means no answer is expected, but the message is still handled for its effects.
  if (!message->id || (parsed && mcp::IsResponse(*parsed))) {
    mcp::handleRequest(*message, *state->server, [](const mcp::jsonRPCResponse&) {});
    return Response{.status = 202, .body = ""};
  }
  std::optional<mcp::jsonRPCResponse> answer;
  mcp::handleRequest(*message, *state->server,
                     [&answer](const mcp::jsonRPCResponse& r) { answer = r; });
  // When 'handleRequest' produced no answer, the body carries an empty payload.
  std::string out = answer ? mcp::WriteResponse(*answer) : "";
  Response res;
  if (initialize) {
    // The session is opened only after the answer is computed. If opening fails, the client gets
    // 500 and no session id.
    auto id = state->http.Start();
    if (!id) return httpError(500, -32603, "Internal error: " + id.error());
    res.SetHeader("Mcp-Session-Id", *id);
  }
  if (acceptsOnlyEvents(req)) {
    res.status = 200;
    res.content_type = "text/event-stream";
    res.SetHeader("Cache-Control", "no-cache");
    res.body = "event: message\ndata: " + out + "\n\n";
    return res;
  }
  res.status = 200;
  res.content_type = "application/json";
  res.body = out + "\n";
  return res;
}

}  // namespace

// One 'MCPState' serves all three routes. 'SetRoutes' overwrites the entries of the same paths in
// the given table. In a table built by 'DashboardRoutes', that replaces the '/mcp/sse' and
// '/mcp/message' placeholders, and '/mcp/message' then accepts POST only.
void AddMCPRoutes(std::vector<Route>& routes, std::shared_ptr<const mcp::Server> server) {
  auto state = std::make_shared<MCPState>();
  state->server = std::move(server);
  std::vector<Route> mine = {
      {"/mcp/sse", kGet | kPost, [state](const Request&) { return sseStream(state); }},
      {"/mcp/message", kPost, [state](const Request& req) { return sseMessage(state, req); }},
      {"/mcp", kPost | kDelete, [state](const Request& req) { return httpTransport(state, req); }},
  };
  SetRoutes(routes, std::move(mine));
}

}  // namespace korvo::dashboard
