// One way for every step handler to read its payload, with the lenient conversions AI-written
// recipes need (a number written as text, a flag written as "yes").
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::handlers::payload {

// The member under key; nullptr when the payload is not an object, has no such key, or holds
// JSON null there (an AI that writes null means "not given").
const nlohmann::json* Find(const nlohmann::json& p, std::string_view key);

// The member under key as written, JSON null included; nullptr when the payload is not an object
// or has no such key. Only for a member whose written null is passed on as it is.
const nlohmann::json* Member(const nlohmann::json& p, std::string_view key);

// A string member as it is; nullopt for any other kind. Use it where the text is a name, a path
// or a template that must not be made up from another kind.
std::optional<std::string> String(const nlohmann::json& p, std::string_view key);

// A member as text: a string as it is, a number in its shortest form (3, 2.5), true/false;
// nullopt when absent, and for arrays and objects.
std::optional<std::string> Text(const nlohmann::json& p, std::string_view key);

// A number, or a string holding one after trimming ("30", " 2.5 "); nullopt otherwise.
std::optional<double> Number(const nlohmann::json& p, std::string_view key);

// As Number, for whole numbers only (2.0 counts, 2.5 does not), within the range of int64.
std::optional<std::int64_t> Int(const nlohmann::json& p, std::string_view key);

// A JSON true/false; the texts true/false, yes/no, on/off and 1/0 in any letter case; a number
// (non-zero is true). nullopt otherwise.
std::optional<bool> Flag(const nlohmann::json& p, std::string_view key);

// A list of texts: an array whose strings, numbers and flags are taken as Text takes them (other
// items skipped), or a single string as a list of one. nullopt when absent or of another kind.
std::optional<std::vector<std::string>> Strings(const nlohmann::json& p, std::string_view key);

}  // namespace korvo::handlers::payload
