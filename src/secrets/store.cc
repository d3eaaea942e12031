// The credential store held in memory.
#include "secrets/store.h"

#include <mutex>

#include "base/format.h"

namespace korvo::secrets {

std::unique_ptr<Store> Store::NewMemory() { return std::unique_ptr<Store>(new Store()); }

std::expected<std::string, std::string> Store::Get(std::string_view name) {
  std::shared_lock lock(mu_);
  auto it = data_.find(name);
  if (it == data_.end()) {
    return std::unexpected(base::Sprintf(
        "korvo/secrets: credential %q not found — add it with 'korvo secrets set %s <value>'", name,
        name));
  }
  return it->second;
}

Status Store::Set(std::string_view name, std::string_view value) {
  std::unique_lock lock(mu_);
  data_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

Status Store::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto it = data_.find(name); it != data_.end()) data_.erase(it);
  return {};
}

std::vector<std::string> Store::List() {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [k, v] : data_) names.push_back(k);
  return names;
}

}  // namespace korvo::secrets
