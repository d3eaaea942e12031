// JSON in and out of the routes: a request body read as an object within a cap, and an answer
// from JSON text a route has already written (with its members in their own order).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dashboard/http_server.h"

namespace korvo::dashboard {

// The body as a JSON object; nullopt when it is longer than cap (never cut and then decoded),
// not JSON, or not an object.
std::optional<nlohmann::json> ObjectBody(const Request& req, std::size_t cap);

// Content-Type application/json, the status, and the text with a line end.
Response JSONTextReply(int status, std::string json);

}  // namespace korvo::dashboard
