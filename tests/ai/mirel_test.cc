// The Mirel runner's five operations against a loopback stand-in.
#include "ai/mirel.h"

#include <gtest/gtest.h>

#include "ai/engine.h"
#include "support/ai_servers.h"

namespace korvo::ai {
namespace {

using test::Reply;

class MirelTest : public testing::Test {
 protected:
  // The runner's port is pointed at the server with no key, and a keep-alive of "-1" keeps Ollama
  // calls out of the recorded requests.
  void SetUp() override {
    settings_.Change([&](AISettingsValues& v) {
      v.local_ai_host = "127.0.0.1";
      v.mirel_port = server_.Port();
      v.mirel_key = "";
      v.ollama_keep_alive = "-1";
    });
  }
  void useKey(const std::string& key) {
    settings_.Change([&](AISettingsValues& v) { v.mirel_key = key; });
  }
  static Reply json(int status, std::string body) {
    return {.status = status, .body = std::move(body), .content_type = "application/json"};
  }
  test::ScopedAISettings settings_;
  test::ChatServer server_;
};

TEST_F(MirelTest, ListsModelsAndReadsTheStatus) {
  server_.web.Handle("/models/list",
                     json(200, R"({"models":[{"name":"qwen3-4b.gguf","path":"C:\\m\\qwen3-4b.gguf","size_bytes":2684354560},{"name":"cloud","path":"gemini-flash","label":"Gemini"}]})"));
  server_.web.Handle("/engine/status",
                     json(200, R"({"backend":"llama","model_path":"C:\\m\\qwen3-4b.gguf"})"));
  auto list = mirelListModels(Context());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->status, 200);
  ASSERT_EQ(list->models.size(), 2u);
  EXPECT_EQ(list->models[0].Path, "C:\\m\\qwen3-4b.gguf");
  EXPECT_EQ(list->models[0].SizeBytes, 2684354560);
  EXPECT_EQ(list->models[1].Label, "Gemini");
  // The status call takes its own time limit and returns the body as parsed JSON.
  auto status = mirelEngineStatus(Context(), std::chrono::seconds(3));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["backend"], "llama");
  // With no key set, every request is a GET and none carries Authorization.
  for (const auto& r : server_.web.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.HasHeader("Authorization"));  // no key set: none sent
  }
}

TEST_F(MirelTest, SendsItsKeyOnEveryOperation) {
  useKey("mirel-secret");
  server_.web.Handle("/models/list", json(200, R"({"models":[]})"));
  server_.web.Handle("/engine/status", json(200, "{}"));
  server_.web.Handle("/models/load", json(200, "{}"));
  server_.web.Handle("/models/unload", json(200, "{}"));
  ASSERT_TRUE(mirelListModels(Context()));
  ASSERT_TRUE(mirelEngineStatus(Context(), std::chrono::seconds(2)));
  ASSERT_TRUE(mirelLoadModel(Context(), "C:\\m\\a.gguf"));
  ASSERT_TRUE(mirelUnloadModel(Context()));
  ASSERT_TRUE(mirelChatEngine(MirelBaseURL() + "/v1")->Predict(Context(), "Hi"));
  // Requests are recorded in call order: index 2 is the load with the model path as JSON, 3 is the
  // unload with "{}", and 4 is the chat, sent with model "local".
  auto seen = server_.web.Requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.Header("Authorization"), "Bearer mirel-secret");
  }
  EXPECT_EQ(seen[2].body, R"({"model_path":"C:\\m\\a.gguf"})");
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[3].body, "{}");
  EXPECT_EQ(test::MessageOf(nlohmann::json::parse(seen[4].body), "user"), "Hi");
  EXPECT_EQ(nlohmann::json::parse(seen[4].body)["model"], "local");
}

// A refusal reports the server's "error" member when there is one, and otherwise a fixed sentence.
// An unload answered with 404 or 405 counts as success, since there is nothing to free or no route
// for it.
TEST_F(MirelTest, ReportsSignInAndRefusals) {
  struct Case {
    const char* name;
    Reply load;
    Reply unload;
    std::string load_error;    // "" for success
    std::string unload_error;  // "" for success
  } const cases[] = {
      {"accepted", json(200, "{}"), json(200, "{}"), "", ""},
      {"refused with a reason", json(400, R"({"error":"file is not a model"})"),
       json(500, R"({"error":"busy generating"})"), "file is not a model", "busy generating"},
      {"refused without one", json(500, "oops"), json(500, "{}"),
       "Mirel could not load that model.", "Mirel could not free the loaded model."},
      {"nothing to unload", json(200, "{}"), json(404, "no model"), "", ""},
      {"no unload route", json(200, "{}"), json(405, ""), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.web.Handle("/models/load", c.load);
    server_.web.Handle("/models/unload", c.unload);
    Status load = mirelLoadModel(Context(), "a.gguf");
    EXPECT_EQ(load ? "" : load.error(), c.load_error);
    Status unload = mirelUnloadModel(Context());
    EXPECT_EQ(unload ? "" : unload.error(), c.unload_error);
  }
  // A 401 on the list is not an error: the call succeeds with status 401 and no models, and the
  // caller decides what to say.
  server_.web.Handle("/models/list", json(401, R"({"error":"sign in"})"));
  auto list = mirelListModels(Context());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 401);
  EXPECT_TRUE(list->models.empty());
}

TEST_F(MirelTest, ReadsOnlyUpToItsLimits) {
  // A list is read up to 4 MiB, a status up to 1 MiB.
  std::string big = R"({"models":[{"name":")" + std::string(5 << 20, 'a') + R"("}]})";
  server_.web.Handle("/models/list", json(200, big));
  server_.web.Handle("/engine/status", json(200, R"({"x":")" + std::string(2 << 20, 'a') + "\"}"));
  auto list = mirelListModels(Context());
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("larger than 4 MiB"), std::string::npos) << list.error();
  auto status = mirelEngineStatus(Context(), std::chrono::seconds(3));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("larger than 1 MiB"), std::string::npos) << status.error();
}

TEST_F(MirelTest, TreatsAnAbsentRunnerAsAbsent) {
  settings_.Change([](AISettingsValues& v) { v.mirel_port = test::ClosedPort(); });
  auto list = mirelListModels(Context());
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("connect"), std::string::npos) << list.error();
  EXPECT_EQ(mirelLoadModel(Context(), "a.gguf").error(),
            "Mirel stopped answering while loading the model.");
  // With the runner gone nothing is loaded anywhere, so unloading reports success while loading
  // fails.
  EXPECT_TRUE(mirelUnloadModel(Context()));  // nothing loaded anywhere: done
}

}  // namespace
}  // namespace korvo::ai
