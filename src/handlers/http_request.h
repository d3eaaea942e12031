// The web step: fetches an address for a recipe through the guarded HTTP client.
#pragma once

#include <memory>
#include <optional>

#include "handlers/handler.h"
#include "netguard/client.h"

namespace korvo::handlers {

class HTTPRequestHandler final : public Handler {
 public:
  // Without a client every step gets a new one with a 120-second limit. A given client is used
  // as it is, with the address check added before every redirect. browser runs the steps that a
  // page needing a person (a challenge) is handed to; without it such a GET fails with a sentence.
  explicit HTTPRequestHandler(std::optional<netguard::HTTPClient> client = std::nullopt,
                              std::shared_ptr<Handler> browser = nullptr)
      : client_(std::move(client)), browser_(std::move(browser)) {}

  Output Execute(const Context& ctx, schema::Task task, PipelineContext& pc) override;

 private:
  const std::optional<netguard::HTTPClient> client_;
  const std::shared_ptr<Handler> browser_;
};

}  // namespace korvo::handlers
