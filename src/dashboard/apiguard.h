// The guard in front of every route of the dashboard: the Host check, the path check, and the
// open, public and guarded classes of paths with their origin, content-type and token tests.
#pragma once

#include <string>
#include <string_view>

#include "dashboard/http_server.h"

namespace korvo::dashboard {

// The guard around inner, for a server on port whose API token is token (empty: no request
// carries a valid token). In order:
//  1. Host must be localhost:PORT, 127.0.0.1:PORT or [::1]:PORT, else 421 (a page of another
//     site reached through a name that resolves to 127.0.0.1 names its own host here).
//  2. The path must be plain: a NUL, a "." or ".." segment, an empty segment ("//") or an
//     encoded "/" or "\" in the request gives 400, so guard and router judge the same path.
//  3. Open paths (the autocomplete and checkpoint routes that pages of other sites call): a
//     preflight gets 200 with the CORS headers; any other request needs the API token (401).
//  4. Public paths (outside "/korvo/", "/mcp/" and "/mcp"): passed on; a browser's navigation to
//  them
//     gets the "korvo_session" cookie.
//  5. Guarded paths: Sec-Fetch-Site and Origin of another site give 403 (denyCrossSite), a body
//     that is not JSON 415, a missing or wrong token 401.
Handler apiGuard(int port, std::string token, Handler inner);

// The same guard as a HeadCheck, for the server to run before it reads a body: its refusal, or
// nothing when it would pass the request on.
HeadCheck apiGuardHead(int port, std::string token);

// GET with Sec-Fetch-Mode "navigate" and Sec-Fetch-Dest "document".
bool isDashboardNavigation(const Request& req);

// The token sent as X-Korvo-Token, as "Authorization: Bearer TOKEN" or as the first
// "korvo_session" cookie equals token; never for an empty token or value. Each comparison takes
// the same time whatever the bytes.
bool hasValidToken(const Request& req, std::string_view token);

// 403 {"error": "cross-site request blocked", "detail": "the Quen Engine API only accepts
// requests from its own dashboard (WHAT)"}.
void denyCrossSite(Response& res, std::string_view what);

// a == b, looking at every byte whatever the content when the lengths match.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace korvo::dashboard
