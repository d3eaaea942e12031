// Evaluation of run_if conditions: numbers first, then booleans, then texts in byte order.
#include "runtime/condition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "runtime/context.h"
#include "runtime/resolver.h"

namespace korvo::runtime {
namespace {

// Tried in this order; the order, not the position, decides between them.
constexpr std::array<std::string_view, 6> kOperators = {"==", "!=", ">=", "<=", ">", "<"};

// The text with each placeholder's bytes replaced by NUL, so that an operator inside a
// placeholder (a default text, an unresolved name) is not taken for the condition's own.
// Placeholders are matched as the resolver matches them.
std::string maskPlaceholders(std::string_view text) {
  std::string masked(text);
  std::size_t i = 0;
  while (auto span = nextPlaceholder(text, i)) {
    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(span->begin),
              masked.begin() + static_cast<std::ptrdiff_t>(span->end), '\0');
    i = span->end;
  }
  return masked;
}

std::string operand(std::string_view side, pipelineContext& pc) {
  std::string v(base::TrimSpace(pc.Resolve(side)));
  if (v == "null" || v == "[]" || v == "{}") v.clear();
  return unquoteConditionLiteral(v);
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

template <class T>
bool compare(const T& a, const T& b, std::string_view op) {
  if (op == "==") return a == b;
  if (op == "!=") return a != b;
  if (op == ">=") return a >= b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  return a < b;
}

bool isOrdering(std::string_view op) { return op != "==" && op != "!="; }

}  // namespace

std::string unquoteConditionLiteral(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() >= 2 &&
      ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    t = t.substr(1, t.size() - 2);
  }
  return std::string(t);
}

std::expected<bool, std::string> EvaluateCondition(std::string_view condition,
                                                   pipelineContext& pc) {
  if (condition.empty()) return true;
  const std::string_view written = base::TrimSpace(condition);
  // Found before filling: a filled-in value that holds "!=" must not move the split.
  const std::string masked = maskPlaceholders(written);
  std::string_view op;
  std::size_t at = std::string::npos;
  for (std::string_view candidate : kOperators) {
    at = masked.find(candidate);
    if (at != std::string::npos) {
      op = candidate;
      break;
    }
  }

  if (op.empty()) {
    const std::string whole = base::ToLower(base::TrimSpace(pc.Resolve(written)));
    if (whole == "true") return true;
    if (whole == "false" || whole.empty()) return false;
    return std::unexpected(base::Sprintf("no valid operator found in expression %q", condition));
  }

  const std::string a = operand(written.substr(0, at), pc);
  const std::string b = operand(written.substr(at + op.size()), pc);

  const std::optional<double> x = ParseFloat(a);
  const std::optional<double> y = ParseFloat(b);
  if (x && y) {
    if (std::isnan(*x) || std::isnan(*y)) return op == "!=";
    return compare(*x, *y, op);
  }
  const std::optional<bool> p = parseBool(a);
  const std::optional<bool> q = parseBool(b);
  if (p && q) {
    if (op == "==") return *p == *q;
    if (op == "!=") return *p != *q;
    return std::unexpected(base::Sprintf("operator %s not supported for booleans", op));
  }
  // A value that did not come back must not pass a threshold: "" sorts before every digit.
  if (isOrdering(op) && ((a.empty() && y) || (b.empty() && x))) return false;
  return compare(a, b, op);
}

}  // namespace korvo::runtime
