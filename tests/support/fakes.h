// Small stand-ins for the interfaces between the runner and the handlers.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "handlers/handler.h"

namespace korvo::test {

// A handler whose behaviour is a function.
class FuncHandler final : public handlers::Handler {
 public:
  using Func = std::function<handlers::Output(const Context&, const schema::Task&,
                                              handlers::PipelineContext&)>;
  explicit FuncHandler(Func f) : f_(std::move(f)) {}
  handlers::Output Execute(const Context& ctx, schema::Task task,
                           handlers::PipelineContext& pc) override {
    // The task arrives by value, as the interface requires, and reaches f as a const reference.
    return f_(ctx, task, pc);
  }

 private:
  Func f_;
};

// A pipeline context with fixed variables, whose Resolve fills {{name}} from them.
class FakePipelineContext final : public handlers::PipelineContext {
 public:
  explicit FakePipelineContext(std::map<std::string, std::string> vars = {})
      : vars_(std::move(vars)) {}
  std::optional<std::string> Get(std::string_view name) override {
    auto it = vars_.find(std::string(name));
    // An unknown name gives nullopt, not an empty string.
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  // There is never a previous output here.
  std::string PrevOutput() override { return ""; }
  std::string Resolve(std::string_view text) override {
    std::string out(text);
    for (const auto& [k, v] : vars_) {
      std::string key = "{{" + k + "}}";
      // Placeholders are filled key by key in map order, each time searching again from the start.
      // A value can therefore bring in a later key's placeholder: with a="{{b}}" and b="x",
      // "{{a}}" becomes "x". Placeholders for unknown names stay as they are.
      for (std::size_t p; (p = out.find(key)) != std::string::npos;) out.replace(p, key.size(), v);
    }
    return out;
  }
  // Headers are filled exactly like plain text.
  std::string ResolveHeader(std::string_view text) override { return Resolve(text); }
  // Every secret name succeeds with an empty string.
  std::expected<std::string, std::string> Secret(std::string_view) override { return ""; }

 private:
  std::map<std::string, std::string> vars_;
};

inline schema::Task MakeTask(std::string action_type, std::string target,
                             nlohmann::json payload = nullptr) {
  // Every task gets the id "t", and the payload is JSON null unless one is given.
  return schema::Task{.id = "t",
                      .action_type = std::move(action_type),
                      .target = std::move(target),
                      .payload = std::move(payload)};
}

}  // namespace korvo::test
