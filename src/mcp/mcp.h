// The MCP server: JSON-RPC 2.0 messages, the tools, and the request handling every transport
// shares (standard input and output, and the dashboard's event-stream and HTTP transports).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::runtime {
class Runner;
}

namespace korvo::mcp {

class RunTable;

// A request or a notification. An absent "id" (a notification) is nullopt; "id": null is a JSON
// null; "id": 0 the number 0.
struct jsonRPCRequest {
  std::string jsonrpc;
  std::string method;
  nlohmann::json params;  // null when absent
  std::optional<nlohmann::json> id;
};

struct jsonRPCError {
  int code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

struct jsonRPCResponse {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> result;
  std::optional<jsonRPCError> error;
  nlohmann::json id;  // null when the request could not be read
};

// Reads one message. Errors are the reason for a "Parse error: " reply: not JSON, not one object
// (a batch), or a member of the wrong kind.
[[nodiscard]] std::expected<jsonRPCRequest, std::string> ParseRequest(std::string_view text);

// Whether the text is a message to us that needs no handling: a response (an object with
// "result" or "error" and no "method") to a request we never send.
bool IsResponse(const nlohmann::json& message);

// {"jsonrpc", "result" (left out when absent), "error" (left out when absent), "id"}, compact.
std::string WriteResponse(const jsonRPCResponse& r);

// The -32700 reply for a message that could not be read.
jsonRPCResponse ParseErrorResponse(std::string_view reason);

// Sends one response; called at most once per request, on the handling thread.
using ReplyFunc = std::function<void(const jsonRPCResponse&)>;

// What the tools work with.
struct Server {
  std::shared_ptr<const runtime::Runner> runner;
  RunTable* runs = nullptr;  // the process-wide table when null
  std::string recipes_dir;   // "" means the workspace's recipes folder
};

// The protocol versions this server speaks, oldest first; the last is answered to a client that
// asks for another.
inline constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                    "2025-11-25"};

// Handles one message and sends zero or one response: none for a notification. Never throws.
void handleRequest(const jsonRPCRequest& req, const Server& server, const ReplyFunc& reply);

// The eight tools, in order, as the "tools/list" result lists them.
nlohmann::json ToolList();

// The longest message read from a line; a longer line is answered with a parse error and skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// Where the line server reads and writes: read gives up to n bytes (0 at the end of input, or an
// error number); write sends one whole line and says whether it went out.
struct LineIO {
  std::function<std::expected<std::size_t, int>(char* buf, std::size_t n)> read;
  std::function<bool(std::string_view line)> write;
};

// One JSON message per line in, one response per line out, one request at a time: blank lines are
// skipped, a line that is not a message gets a -32700 reply with "id" null. Ends at the end of
// input (logging "MCP Server input closed (EOF). Exiting."), on a read error ("Error reading
// stdin: %v") or when a response cannot be written.
void ServeLines(const Server& server, const LineIO& io);

}  // namespace korvo::mcp
