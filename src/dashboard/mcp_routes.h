// The MCP transports of the dashboard: the event-stream transport ("/mcp/sse" with
// "/mcp/message") and the HTTP transport ("/mcp"), both handing messages to mcp::handleRequest.
#pragma once

#include <memory>
#include <vector>

#include "dashboard/routes.h"

namespace korvo::mcp {
struct Server;
}

namespace korvo::dashboard {

// Adds the three routes to the table, in place of any route of the same path.
void AddMCPRoutes(std::vector<Route>& routes, std::shared_ptr<const mcp::Server> server);

// The largest message "/mcp/message" and "/mcp" read; bytes beyond it are not read, so such a
// message fails to decode.
inline constexpr std::size_t kMaxMCPMessageBytes = std::size_t{10} << 20;

}  // namespace korvo::dashboard
