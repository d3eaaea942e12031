// The pipeline context of one run: its variables, previous output and unresolved names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handlers/handler.h"

namespace korvo::secrets {
class Store;
}

namespace korvo::runtime {

// Thread-safe: every member is guarded by mu_ (reads take it shared). The secrets store is not
// owned and may be null.
class pipelineContext final : public handlers::PipelineContext {
 public:
  explicit pipelineContext(secrets::Store* store) : store_(store) {}

  void set(std::string_view name, std::string value);
  // Several names may share one large answer instead of holding copies.
  void set(std::string_view name, std::shared_ptr<const std::string> value);
  std::optional<std::string> Get(std::string_view name) override;
  std::string PrevOutput() override;
  void setPrevOutput(std::string value) {
    setPrevOutput(std::make_shared<const std::string>(std::move(value)));
  }
  void setPrevOutput(std::shared_ptr<const std::string> value);
  void noteUnresolved(std::string_view name);
  std::vector<std::string> takeUnresolved();
  // Warnings raised while filling the current step's texts (a refused {{env.NAME}}), each once.
  void noteWarning(std::string_view warning);
  std::vector<std::string> takeWarnings();

  // Placeholder filling (resolver.cc).
  std::string Resolve(std::string_view text) override;
  std::string ResolveHeader(std::string_view text) override;
  std::expected<std::string, std::string> Secret(std::string_view name) override;

  secrets::Store* store() const { return store_; }

  // Where ReportItem sends finished items; set before the run starts.
  void setItemProgress(std::function<void(const handlers::ItemProgress&)> f) {
    item_progress_ = std::move(f);
  }
  void ReportItem(const handlers::ItemProgress& item) override {
    if (item_progress_) item_progress_(item);
  }

  // The unresolved list's length, and dropping what was added after it (the default form).
  std::size_t unresolvedCount();
  void truncateUnresolved(std::size_t n);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> vars_;  // never null
  std::shared_ptr<const std::string> prev_output_;                            // null: none yet
  std::vector<std::string> unresolved_;
  std::vector<std::string> warnings_;
  secrets::Store* store_;
  std::function<void(const handlers::ItemProgress&)> item_progress_;  // set before the run
};

}  // namespace korvo::runtime
