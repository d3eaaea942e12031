// The JSON Schema of a recipe, handed to AI servers to constrain their answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvo::schema {

// A JSON object whose members keep the order they were given in.
struct KV {
  std::string Key;
  nlohmann::ordered_json Value;
};
using Ordered = std::vector<KV>;

// The members in order, as a JSON object value.
nlohmann::ordered_json OrderedToJSON(const Ordered& members);

// The members in order as JSON text, without escaping "<", ">" and "&" and without a line end.
std::string WriteOrdered(const Ordered& members);

// Built fresh on each call: tables with their keys in ascending order, the two "properties"
// objects in the order of a recipe's members.
nlohmann::ordered_json KorvoJSONSchema();

}  // namespace korvo::schema
