// The recipe's JSON Schema.
#include "schema/jsonschema.h"

#include "base/json.h"
#include "schema/task.h"

namespace korvo::schema {
namespace {

using nlohmann::ordered_json;

// Builds a one-member schema object such as {"type":"string"}, used for every leaf property below.
ordered_json typeOnly(const char* type) {
  ordered_json o = ordered_json::object();
  o["type"] = type;
  return o;
}

}  // namespace

// Inserting into an ordered_json keeps insertion order, so members come out in the order given,
// and a repeated key overwrites the earlier value in its original position.
ordered_json OrderedToJSON(const Ordered& members) {
  ordered_json o = ordered_json::object();
  for (const KV& kv : members) o[kv.Key] = kv.Value;
  return o;
}

std::string WriteOrdered(const Ordered& members) {
  return base::WriteJSON(OrderedToJSON(members), {.escape_html = false});
}

ordered_json KorvoJSONSchema() {
  ordered_json kinds = ordered_json::array();
  // The enum lists kActionTypes in their table order, so a model's action_type must exactly match
  // one of those strings.
  for (std::string_view k : kActionTypes) kinds.push_back(std::string(k));
  ordered_json action_type = ordered_json::object();
  action_type["enum"] = std::move(kinds);
  action_type["type"] = "string";

  ordered_json task = ordered_json::object();
  task["properties"] = OrderedToJSON({
      {"id", typeOnly("string")},
      {"trigger", typeOnly("string")},
      {"action_type", std::move(action_type)},
      {"target", typeOnly("string")},
      {"payload", typeOnly("object")},
      {"output", typeOnly("object")},
      {"run_if", typeOnly("string")},
  });
  // Only these four are required, so a task may leave out payload, output and run_if.
  task["required"] = {"id", "trigger", "action_type", "target"};
  task["type"] = "object";

  ordered_json tasks = ordered_json::object();
  tasks["items"] = std::move(task);
  // With minItems 1, a recipe whose tasks array is empty fails validation even though an empty
  // array is still an array.
  tasks["minItems"] = 1;
  tasks["type"] = "array";

  ordered_json schema = ordered_json::object();
  schema["properties"] = OrderedToJSON({
      {"workflow_id", typeOnly("string")},
      {"description", typeOnly("string")},
      {"tasks", std::move(tasks)},
  });
  schema["required"] = {"workflow_id", "description", "tasks"};
  schema["type"] = "object";
  return schema;
}

}  // namespace korvo::schema
