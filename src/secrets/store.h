// The credential store: names to values, kept in memory or in an encrypted file.
#pragma once

#include <expected>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "handlers/handler.h"

namespace korvo::secrets {

// Thread-safe: mu_ guards data_ (reads take it shared). Serves as the session writer of human
// checkpoints through Get and Set.
class Store : public handlers::SessionWriter {
 public:
  // A store held only in memory: it starts empty and keeps nothing after the process ends.
  static std::unique_ptr<Store> NewMemory();

  // The value, or "korvo/secrets: credential %q not found — add it with 'korvo secrets set %s
  // <value>'".
  std::expected<std::string, std::string> Get(std::string_view name) override;
  // Adds or replaces, then saves.
  [[nodiscard]] Status Set(std::string_view name, std::string_view value) override;
  // Removes (a missing name is no error), then saves.
  [[nodiscard]] Status Delete(std::string_view name);
  std::vector<std::string> List();

  // Whether values outlive the process.
  bool Persistent() const { return !path_.empty(); }

 private:
  Store() = default;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> data_;  // guarded by mu_
  std::string path_;                                      // empty for memory
};

}  // namespace korvo::secrets
