// Payload reading shared by the step handlers.
#include "handlers/payload.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace korvo::handlers::payload {
namespace {

// Integers are printed exactly through dump, and other numbers through FormatJSONNumber. Null,
// arrays and objects give nullopt.
std::optional<std::string> scalarText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return base::FormatJSONNumber(v.get<double>());
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Unlike Find, this returns a present null, so callers can tell a written null apart from an
// absent key.
const nlohmann::json* Member(const nlohmann::json& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

// A null value counts as absent here, and so in every reader built on it.
const nlohmann::json* Find(const nlohmann::json& p, std::string_view key) {
  const nlohmann::json* member = Member(p, key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

std::optional<std::string> String(const nlohmann::json& p, std::string_view key) {
  const nlohmann::json* v = Find(p, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts any scalar, for example 3 gives "3" and true gives "true"; String, by contrast, accepts
// only real JSON text.
std::optional<std::string> Text(const nlohmann::json& p, std::string_view key) {
  const nlohmann::json* v = Find(p, key);
  if (v == nullptr) return std::nullopt;
  return scalarText(*v);
}

std::optional<double> Number(const nlohmann::json& p, std::string_view key) {
  const nlohmann::json* v = Find(p, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return std::nullopt;
  // Surrounding spaces are allowed, so " 2.5 " gives 2.5. However, "2.5x", an empty string, or a
  // result that is not finite gives nullopt.
  const std::string text(base::TrimSpace(v->get<std::string>()));
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

std::optional<std::int64_t> Int(const nlohmann::json& p, std::string_view key) {
  const nlohmann::json* v = Find(p, key);
  if (v != nullptr && v->is_number_integer()) {
    // An unsigned JSON integer above the int64 maximum is refused rather than wrapped.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return v->get<std::int64_t>();
  }
  // Numeric text and whole doubles are accepted, so "42" and 42.0 give 42, while 3.5 and "3.5"
  // give nullopt.
  std::optional<double> d = Number(p, key);
  // 2^63 is the first double above the int64 range.
  if (!d || std::trunc(*d) != *d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*d);
}

std::optional<bool> Flag(const nlohmann::json& p, std::string_view key) {
  const nlohmann::json* v = Find(p, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  // Any nonzero number is true.
  if (v->is_number()) return v->get<double>() != 0;
  if (!v->is_string()) return std::nullopt;
  // The comparison is case-insensitive after trimming. For example, " YES " gives true, and any
  // word outside the two lists, such as "maybe", gives nullopt.
  const std::string s = lower(base::TrimSpace(v->get<std::string>()));
  if (s == "true" || s == "yes" || s == "on" || s == "1") return true;
  if (s == "false" || s == "no" || s == "off" || s == "0") return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> Strings(const nlohmann::json& p, std::string_view key) {
  const nlohmann::json* v = Find(p, key);
  if (v == nullptr) return std::nullopt;
  // A single string becomes a one-item list.
  if (v->is_string()) return std::vector<std::string>{v->get<std::string>()};
  if (!v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const nlohmann::json& item : *v) {
    // Items that are not scalars are dropped without notice, so ["a", 1, null, {}] gives {"a",
    // "1"}.
    if (auto t = scalarText(item)) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace korvo::handlers::payload
