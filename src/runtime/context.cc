// The pipeline context's variable store.
#include "runtime/context.h"

#include <algorithm>
#include <mutex>

namespace korvo::runtime {

// Wraps the text in a shared pointer so both overloads store values the same way.
void pipelineContext::set(std::string_view name, std::string value) {
  set(name, std::make_shared<const std::string>(std::move(value)));
}

void pipelineContext::set(std::string_view name, std::shared_ptr<const std::string> value) {
  std::unique_lock lock(mu_);
  vars_.insert_or_assign(std::string(name), std::move(value));
}

// Tries the exact name, then name_step, then name_task; a name ending in _step or _task then falls
// back to its bare form. Get("fetch") finds "fetch_step" when only that is set, and
// Get("fetch_task") finds "fetch". Copies the text while holding the shared lock.
std::optional<std::string> pipelineContext::Get(std::string_view name) {
  std::shared_lock lock(mu_);
  auto find = [&](const std::string& key) -> std::optional<std::string> {
    auto it = vars_.find(key);
    if (it == vars_.end()) return std::nullopt;
    return *it->second;
  };
  const std::string n(name);
  if (auto v = find(n)) return v;
  if (auto v = find(n + "_step")) return v;
  if (auto v = find(n + "_task")) return v;
  if (n.ends_with("_step")) return find(n.substr(0, n.size() - 5));
  if (n.ends_with("_task")) return find(n.substr(0, n.size() - 5));
  return std::nullopt;
}

std::string pipelineContext::PrevOutput() {
  std::shared_lock lock(mu_);
  return prev_output_ ? *prev_output_ : std::string();
}

void pipelineContext::setPrevOutput(std::shared_ptr<const std::string> value) {
  std::unique_lock lock(mu_);
  prev_output_ = std::move(value);
}

// Keeps first-seen order and drops duplicates, so each name appears once per take.
void pipelineContext::noteUnresolved(std::string_view name) {
  std::unique_lock lock(mu_);
  if (std::find(unresolved_.begin(), unresolved_.end(), name) == unresolved_.end()) {
    unresolved_.emplace_back(name);
  }
}

// Hands over the list and leaves it empty for the next step.
std::vector<std::string> pipelineContext::takeUnresolved() {
  std::unique_lock lock(mu_);
  return std::exchange(unresolved_, {});
}

void pipelineContext::noteWarning(std::string_view warning) {
  std::unique_lock lock(mu_);
  if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end()) {
    warnings_.emplace_back(warning);
  }
}

std::vector<std::string> pipelineContext::takeWarnings() {
  std::unique_lock lock(mu_);
  return std::exchange(warnings_, {});
}

std::size_t pipelineContext::unresolvedCount() {
  std::shared_lock lock(mu_);
  return unresolved_.size();
}

// Pairs with unresolvedCount: record the length, try a fill, then cut back to drop names noted
// during that attempt. A larger n changes nothing.
void pipelineContext::truncateUnresolved(std::size_t n) {
  std::unique_lock lock(mu_);
  if (unresolved_.size() > n) unresolved_.resize(n);
}

}  // namespace korvo::runtime
