/*
 * Reads a request body as a JSON object, refusing any body over the cap before it is parsed, and
 * turns JSON text a route has already written into a 'Response' that ends with a newline.
 */
#include "dashboard/json_body.h"

#include <string>
#include <utility>

#include "base/json.h"

namespace korvo::dashboard {

std::optional<nlohmann::json> ObjectBody(const Request& req, std::size_t cap) {
  if (req.body.size() > cap) return std::nullopt;
  auto parsed = base::ParseJSON(req.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

Response JSONTextReply(int status, std::string json) {
  Response res;
  res.status = status;
  res.content_type = "application/json";
  res.body = std::move(json) + "\n";
  return res;
}

}  // namespace korvo::dashboard
