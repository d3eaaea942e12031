/*
 * Unit checks for the app's builder helpers: token redaction, environment lookup with trimming,
 * the order in which a JSON reply is written, the shared secrets store, a runner that executes a
 * one-step notify workflow, and how the default AI client picks its base address, model and key
 * from the settings. Each AI case sets the settings just before building an engine, so every case
 * reads only its own input.
 */
#include "app/builders.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "ai/engine.h"
#include "handlers/registry.h"
#include "runtime/runner.h"
#include "secrets/store.h"
#include "support/ai_servers.h"

namespace korvo::app {
namespace {

// The cases show that the result never contains any of the token's characters, only its length in
// brackets, and that an empty token gives the bare mask with no count.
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

  // envOrDefault trims surrounding spaces and tabs, so "  qwen3:8b \t" gives "qwen3:8b". A value
  // that is only whitespace counts as unset, as does an absent variable, and both give the
  // default. The third argument of setenv, 1, overwrites the earlier value.
  setenv("KORVO_TEST_MODEL", "  qwen3:8b \t", 1);
  EXPECT_EQ(envOrDefault("KORVO_TEST_MODEL", "llama3.2:3b"), "qwen3:8b");
  setenv("KORVO_TEST_MODEL", "   ", 1);
  EXPECT_EQ(envOrDefault("KORVO_TEST_MODEL", "llama3.2:3b"), "llama3.2:3b");
  unsetenv("KORVO_TEST_MODEL");
  EXPECT_EQ(envOrDefault("KORVO_TEST_MODEL", "fallback"), "fallback");
}

TEST(Builders, WriteJSONSetsTheTypeThenTheStatusThenTheBody) {
  // Recorder logs each ResponseWriter call in the order it arrives, so the test can check that
  // Content-Type is set before the status and that the body comes last.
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
  // Two calls return the same object, so every caller shares one store.
  secrets::Store& a = openSecretsStore();
  secrets::Store& b = openSecretsStore();
  EXPECT_EQ(&a, &b);
  auto runner = buildRunner();
  // A notify step aimed at stdout needs no credentials or network, so success shows the runner is
  // wired with the notify handler.
  auto r = runner->RunJSON(
      Context(),
      R"({"workflow_id":"w","tasks":[{"id":"n","action_type":"notify","target":"stdout","payload":{"message":"hi"}}]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
}

TEST(Builders, BuildsTheDefaultAIClientFromTheSettings) {
  test::ScopedAISettings settings;
  struct Case {
    const char* name;
    ai::AISettingsValues in;
    std::string base;
    std::string model;
    std::string key;
  } const cases[] = {
      {"defaults", {}, "http://localhost:11434/v1", "llama3.2:3b", ""},
      {"local AI host", {.local_ai_host = "192.168.1.4", .default_model = "qwen3"},
       "http://192.168.1.4:11434/v1", "qwen3", ""},
      {"a Gemini model takes the Gemini key and address",
       {.default_model = "Gemini-2.5-flash", .gemini_key = "gk"},
       "https://generativelanguage.googleapis.com/v1beta/openai/", "Gemini-2.5-flash", "gk"},
      {"the Gemini key never goes to an address named elsewhere",
       {.default_model = "gemini-2.5-flash", .default_base_url = "http://127.0.0.1:9/v1",
        .gemini_key = "gk"},
       "http://127.0.0.1:9/v1", "gemini-2.5-flash", ""},
      {"nor to a local server, even as the general key",
       {.default_model = "qwen3", .default_key = "gk", .gemini_key = "gk"},
       "http://localhost:11434/v1", "qwen3", ""},
      {"the general key goes to the address named with it",
       {.default_key = "k1", .default_base_url = "https://ai.example.com/v1"},
       "https://ai.example.com/v1", "llama3.2:3b", "k1"},
  };
  // From the cases: with no base URL named, a Gemini-… model in either case gets the Gemini
  // address and key. A named base URL wins, and the Gemini key is then withheld. A local server
  // gets no key even when the general key equals the Gemini key. The general key is sent to the
  // base URL named with it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ai::Settings().Set(c.in);
    // dynamic_pointer_cast yields null when buildAIEngine returns some other engine type, and the
    // ASSERT then ends this test.
    auto engine = std::dynamic_pointer_cast<ai::OpenAICompatibleEngine>(buildAIEngine());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->config().BaseURL, c.base);
    EXPECT_EQ(engine->config().Model, c.model);
    EXPECT_EQ(engine->config().APIKey, c.key);
    // MaxTokens is 4096 in every case, since no case sets it.
    EXPECT_EQ(engine->config().MaxTokens, 4096);
  }
  // The runner's registry has the AI step, with this client.
  EXPECT_NE(handlers::NewDefaultRegistry({.engine = buildAIEngine()})->Lookup("ai_call"), nullptr);
}

}  // namespace
}  // namespace korvo::app
