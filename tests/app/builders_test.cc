#include "app/builders.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "ai/engine.h"
#include "runtime/runner.h"
#include "secrets/store.h"

namespace korvo::app {
namespace {

TEST(Builders, SmallHelpers) {
  struct Case {
    const char* token;
    const char* want;
  } const tokens[] = {
      {"", "****"},
      {"a", "****(1 chars)"},
      {"abcd", "****(4 chars)"},
      {"abcde", "****(5 chars)"},
      {"whk_0123456789", "****(14 chars)"},
  };
  for (const Case& c : tokens) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(redactToken(c.token), c.want);
  }

  setenv("KORVO_TEST_MODEL", "  qwen3:8b \t", 1);
  EXPECT_EQ(envOrDefault("KORVO_TEST_MODEL", "llama3.2:3b"), "qwen3:8b");
  setenv("KORVO_TEST_MODEL", "   ", 1);
  EXPECT_EQ(envOrDefault("KORVO_TEST_MODEL", "llama3.2:3b"), "llama3.2:3b");
  unsetenv("KORVO_TEST_MODEL");
  EXPECT_EQ(envOrDefault("KORVO_TEST_MODEL", "fallback"), "fallback");
}

TEST(Builders, WriteJSONSetsTheTypeThenTheStatusThenTheBody) {
  struct Recorder final : ResponseWriter {
    std::vector<std::string> calls;
    void SetHeader(std::string_view n, std::string_view v) override {
      calls.push_back("header " + std::string(n) + ": " + std::string(v));
    }
    void WriteHeader(int status) override { calls.push_back("status " + std::to_string(status)); }
    void Write(std::string_view body) override { calls.push_back("body " + std::string(body)); }
  } rec;
  writeJSON(rec, 201, {{"ok", true}, {"path", "<a&b>"}});
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "header Content-Type: application/json", "status 201",
                           "body {\"ok\":true,\"path\":\"\\u003ca\\u0026b\\u003e\"}\n"}));
}

TEST(Builders, RunnersShareOneStoreAndRunNotifySteps) {
  secrets::Store& a = openSecretsStore();
  secrets::Store& b = openSecretsStore();
  EXPECT_EQ(&a, &b);
  auto runner = buildRunner();
  auto r = runner->RunJSON(
      Context(),
      R"({"workflow_id":"w","tasks":[{"id":"n","action_type":"notify","target":"stdout","payload":{"message":"hi"}}]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(buildAIEngine()->Predict(Context(), "hello"));
}

}  // namespace
}  // namespace korvo::app
