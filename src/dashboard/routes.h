// The dashboard's route table and router: every route on one line, the small routes that belong
// to the server itself, and the answer of routes whose part of the dashboard is not built yet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/http_server.h"

namespace korvo::runtime {
class Runner;
}
namespace korvo::secrets {
class Store;
}

namespace korvo::dashboard {

// Methods a route answers, as a bit set.
enum Method : std::uint8_t {
  kGet = 1,  // HEAD too
  kPost = 2,
  kPut = 4,
  kPatch = 8,
  kDelete = 16,
  kOptions = 32,
  kAny = 63,
};

struct Route {
  std::string path;  // ending in "/": every path below it
  unsigned methods = kAny;
  Handler handler;
};

// What the server's own routes need from the program around it.
struct RouteDeps {
  std::function<std::string()> product_name;  // takes the next name of the alternating counter
  std::string version;                        // "2.0.0"
  std::string started_at;                     // seconds since 1970, decimal
  // The runner of the run and webhook routes and the store of saved sign-ins; both outlive the
  // routes. Without a runner the run routes answer that they are not in this build.
  const runtime::Runner* runner = nullptr;
  secrets::Store* secrets = nullptr;
};

// The whole route table of the dashboard.
std::vector<Route> DashboardRoutes(const RouteDeps& deps);

// Picks the route for a request: an exact path first, else the longest route ending in "/" that
// the path begins with. A path under "/korvo/" or "/mcp/" with no route gets 404; any other is
// the page's (a GET of "/" or "/index.html" gets the page, anything else 404). A method the
// route does not answer gets 405 {"error": "method not allowed"}.
Handler NewRouter(std::vector<Route> routes);

// Puts each route in the table in place of the route of the same path, or adds it at the end.
void SetRoutes(std::vector<Route>& routes, std::vector<Route> replacements);

// 501 {"error": "this part of the dashboard is not in this build yet", "path": PATH}.
Response notInThisBuild(const Request& req);

}  // namespace korvo::dashboard
