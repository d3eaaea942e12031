// The chat-completions client against a loopback server that speaks the protocol.
#include "ai/engine.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/ai_servers.h"

namespace korvo::ai {
namespace {

using test::ChatReply;
using test::ChatServer;
using test::Reply;

// Keeps the Ollama memory calls out of tests that are not about them.
class EngineTest : public testing::Test {
 protected:
  // A keep-alive of "-1" makes the engine skip its Ollama unload and keep-alive requests (see
  // LeavesMemoryAloneWhenKeepAliveIsMinusOne), so the servers in these tests record only chat
  // requests and their counts stay exact.
  void SetUp() override {
    settings_.Change([](AISettingsValues& v) { v.ollama_keep_alive = "-1"; });
  }
  test::ScopedAISettings settings_;
};

// A plain prompt becomes a system message plus a user message, and the system text depends on the
// model: a name like My-Korvo-7B gets kRecipeModelPrompt, any other gets kSystemCallPrompt. A
// prompt in im_start/im_end markup is split into one message per turn, with each content trimmed,
// its own system turn replacing the default, and an empty trailing assistant turn dropped.
TEST_F(EngineTest, TurnsThePromptIntoMessages) {
  const std::string sys = std::string(kSystemCallPrompt);
  const std::string recipe = std::string(kRecipeModelPrompt);
  struct Case {
    std::string prompt;
    std::string model;
    std::vector<std::pair<std::string, std::string>> want;  // role, content
  } const cases[] = {
      {"What is 2+2?", "llama3.2:3b", {{"system", sys}, {"user", "What is 2+2?"}}},
      {"What is 2+2?", "My-Korvo-7B", {{"system", recipe}, {"user", "What is 2+2?"}}},
      {"<|im_start|>system\nBe short.<|im_end|>\n<|im_start|>user\n  Hi there  <|im_end|>\n"
       "<|im_start|>assistant\n",
       "m",
       {{"system", "Be short."}, {"user", "Hi there"}}},
      // Only an empty assistant turn: the whole text as one user message.
      {"<|im_start|>assistant", "m", {{"system", sys}, {"user", "<|im_start|>assistant"}}},
      // Roles are sent as written.
      {"<|im_start|>critic\nToo long.<|im_end|>", "m", {{"system", sys}, {"critic", "Too long."}}},
  };
  // With no scripted replies the server still answers each chat, so every case succeeds and only
  // the recorded request bodies are checked.
  ChatServer server;
  // The engine's own model "default-model" never shows up here, because PredictWithModel puts the
  // case's model into the body.
  auto engine = NewOpenAICompatible(server.Base(), "", "default-model");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt + " / " + c.model);
    // Bodies accumulate across cases, so each case reads the body at the count taken just before
    // its call; the third case, for example, reads Bodies()[2].
    const std::size_t before = server.Bodies().size();
    auto a = engine->PredictWithModel(Context(), c.prompt, c.model);
    ASSERT_TRUE(a) << a.error();
    const nlohmann::json body = server.Bodies().at(before);
    EXPECT_EQ(body["model"], c.model);
    ASSERT_EQ(body["messages"].size(), c.want.size()) << body.dump();
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(body["messages"][i]["role"], c.want[i].first);
      EXPECT_EQ(body["messages"][i]["content"], c.want[i].second);
    }
  }
}

TEST_F(EngineTest, SendsTheRequestInItsFixedForm) {
  // The scripted answer has spaces and newlines around it, and Predict returns it trimmed, as "The
  // answer.".
  ChatServer server({ChatReply("  \n The answer. \n")});
  // A trailing slash on the base address gives no doubled slash.
  auto engine = NewOpenAICompatible(server.Base() + "/", "sk-local", "llama3.2:3b");
  auto a = engine->Predict(Context(), "Hi");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, "The answer.");
  auto chats = server.Chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].method, "POST");
  EXPECT_EQ(chats[0].target, "/v1/chat/completions");
  EXPECT_EQ(chats[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(chats[0].Header("Authorization"), "Bearer sk-local");
  // X-Title is only sent when the base address is the OpenRouter base from the settings (see
  // TellsOpenRouterWhoIsAsking), and this loopback base is not it.
  EXPECT_FALSE(chats[0].HasHeader("X-Title"));
  // Keys in their fixed order, the defaults filled in.
  const std::string& body = chats[0].body;
  // The raw text is compared instead of parsed JSON because the key order model, messages,
  // max_tokens, temperature is part of the form; 4096 and 0.7 are what the engine sends when it is
  // built without them.
  EXPECT_TRUE(body.starts_with(R"({"model":"llama3.2:3b","messages":[{"role":"system",)")) << body;
  EXPECT_TRUE(body.ends_with(R"("}],"max_tokens":4096,"temperature":0.7})")) << body;

  // A schema and a temperature set by the owner; a keyless engine sends no Authorization.
  auto plain = NewOpenAICompatible(server.Base(), "", "m", 100, 0.1);
  // SetTemperature overrides the 0.1 given at construction, so the body carries 1.5, while
  // max_tokens keeps the constructor's 100.
  plain->SetTemperature(1.5);
  // The schema is sent under response_format with the fixed name "korvo"; inside it the keys come
  // out alphabetically (json_schema before type), while the top level keeps its fixed order.
  plain->RequireSchema(nlohmann::json{{"type", "object"}});
  ASSERT_TRUE(plain->Predict(Context(), "Hi"));
  chats = server.Chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_FALSE(chats[1].HasHeader("Authorization"));
  EXPECT_TRUE(chats[1].body.ends_with(
      R"("max_tokens":100,"temperature":1.5,"response_format":{"json_schema":{"name":"korvo","schema":{"type":"object"}},"type":"json_schema"}})"))
      << chats[1].body;
}

// The settings' OpenRouter base ends in a slash and the engine's base does not, so the match
// ignores that slash; a matching base adds HTTP-Referer from product_url and the fixed X-Title.
TEST_F(EngineTest, TellsOpenRouterWhoIsAsking) {
  ChatServer server;
  settings_.Change([&](AISettingsValues& v) {
    v.openrouter_base_url = server.Base() + "/";
    v.product_url = "https://example.org/korvo";
  });
  ASSERT_TRUE(NewOpenAICompatible(server.Base(), "", "m")->Predict(Context(), "Hi"));
  auto chats = server.Chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Header("HTTP-Referer"), "https://example.org/korvo");
  EXPECT_EQ(chats[0].Header("X-Title"), "Korvo-Tamsil");
}

TEST_F(EngineTest, FailsWithASentenceForEveryBadAnswer) {
  // At 10000 bytes this error page is longer than the 4096 bytes an error quotes, so the expected
  // message keeps the first 4096 and ends in "...".
  const std::string big_error(10000, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the whole error, or its start when prefix is set
    bool prefix;
  } const cases[] = {
      {"500", {.status = 500, .body = "model crashed", .content_type = "text/plain"},
       "ai: server returned 500: model crashed", false},
      {"401", {.status = 401, .body = R"({"error":"bad key"})", .content_type = "application/json"},
       R"(ai: server returned 401: {"error":"bad key"})", false},
      {"429 with Retry-After",
       {.status = 429, .body = "slow down", .headers = {{"Retry-After", "30"}}},
       "ai: server returned 429: slow down", false},
      {"a huge error page is quoted only in part",
       {.status = 502, .body = big_error}, "ai: server returned 502: " + std::string(4096, 'x') + "...",
       false},
      {"HTML instead of JSON", {.status = 200, .body = "<html>login</html>"},
       "ai: parse response: ", true},
      {"JSON without choices",
       {.status = 200, .body = R"({"object":"chat.completion"})", .content_type = "application/json"},
       "ai: no choices in response", false},
      {"empty choices",
       {.status = 200, .body = R"({"choices":[]})", .content_type = "application/json"},
       "ai: no choices in response", false},
      {"an error member wins over choices",
       {.status = 200,
        .body = R"({"error":{"message":"model not found"},"choices":[{"message":{"content":"x"}}]})",
        .content_type = "application/json"},
       "ai: API error: model not found", false},
      {"a stream that stops halfway",
       {.status = 200, .body = R"({"choices":[{"message":{"content":"hal)", .kind = Reply::Kind::kCloseMidBody},
       "ai: http request: ", true},
  };
  ChatServer server;
  auto engine = NewOpenAICompatible(server.Base(), "", "m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts its one reply right before its call, so every call meets the bad answer it
    // tests.
    server.Script({c.reply});
    const UsageStats before = GetUsageStats();
    auto a = engine->Predict(Context(), "Hi");
    // On an unexpected success the stream prints the answer that came back.
    ASSERT_FALSE(a) << *a;
    if (c.prefix) {
      EXPECT_TRUE(a.error().starts_with(c.want)) << a.error();
    } else {
      EXPECT_EQ(a.error(), c.want);
    }
    // Failed calls leave the request counter alone, and that includes a 200 whose body cannot be
    // read as an answer.
    EXPECT_EQ(GetUsageStats().requests, before.requests);  // only answers are counted
  }
}

// Content that is empty or null reads as an empty answer instead of an error. The lone byte \xe9
// is not valid UTF-8, so it is replaced by U+FFFD, whose UTF-8 form is \xef\xbf\xbd.
TEST_F(EngineTest, ReadsOddButUsableAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } const cases[] = {
      {"empty content", R"({"choices":[{"message":{"role":"assistant","content":""}}]})", ""},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", ""},
      {"invalid UTF-8 inside the answer",
       "{\"choices\":[{\"message\":{\"content\":\"caf\xe9 ok\"}}]}", "caf\xef\xbf\xbd ok"},
  };
  ChatServer server;
  auto engine = NewOpenAICompatible(server.Base(), "", "m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script({{.status = 200, .body = c.body, .content_type = "application/json"}});
    auto a = engine->Predict(Context(), "Hi");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, c.want);
  }
}

TEST_F(EngineTest, FailsWithinItsLimitWhenTheServerIsGoneOrSilent) {
  // ClosedPort gives a port where nothing listens, so the connection is refused and the error
  // names the failed connect.
  auto refused = NewOpenAICompatible("http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/v1",
                                     "", "m");
  auto a = refused->Predict(Context(), "Hi");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("ai: http request: ")) << a.error();
  EXPECT_NE(a.error().find("connect"), std::string::npos) << a.error();

  ChatServer silent({{.kind = Reply::Kind::kNeverAnswer}});
  // A server that never answers would hold the call open without the engine's limit, given in the
  // last argument; the 20-second check leaves slack for a slow machine.
  auto slow = NewOpenAICompatible(silent.Base(), "", "m", 0, std::nullopt, 1);
  const auto start = std::chrono::steady_clock::now();
  a = slow->Predict(Context(), "Hi");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("ai: http request: ")) << a.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // A cancelled run stops the request.
  Context ctx = Context().WithCancel();
  // The context is cancelled before the call, so Predict fails with "context canceled" at once
  // instead of waiting on the silent server until the limit.
  ctx.Cancel();
  a = slow->Predict(ctx, "Hi");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("context canceled"), std::string::npos) << a.error();
}

// A key bound for plain http on a host other than this computer is refused before any connection
// is made. Without a key the request is attempted and fails only on the connection, so its error
// lacks the refusal sentence.
TEST_F(EngineTest, NeverSendsAKeyOverPlainHTTPToAnotherComputer) {
  struct Case {
    std::string base;
    std::string key;
    bool refused;
  } const cases[] = {
      {"http://192.0.2.10:11434/v1", "sk-secret", true},
      {"http://ai.example.com/v1", "sk-secret", true},
      {"http://192.0.2.10:1/v1", "", false},  // no key: nothing to protect, the request is tried
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // The short limit keeps the attempt at the unreachable keyless address brief.
    auto engine = NewOpenAICompatible(c.base, c.key, "m", 0, std::nullopt, 1);
    auto a = engine->Predict(Context(), "Hi");
    ASSERT_FALSE(a);
    const bool refused = a.error().starts_with("ai: the AI key is not sent over plain http to ");
    EXPECT_EQ(refused, c.refused) << a.error();
    if (c.refused) {
      EXPECT_NE(a.error().find("use an https:// address"), std::string::npos);
    }
  }
  // Loopback is this computer: the key goes.
  ChatServer server;
  ASSERT_TRUE(NewOpenAICompatible(server.Base(), "sk-local", "m")->Predict(Context(), "Hi"));
  EXPECT_EQ(server.Chats().at(0).Header("Authorization"), "Bearer sk-local");
}

// The counters are shared by the whole process, so only differences from before are checked. The
// replies carry 100+50 prompt tokens and 20+10 completion tokens, and "c" reports none, which
// gives 150, 30 and 3 requests.
TEST_F(EngineTest, CountsUsageForTheWholeProcess) {
  ChatServer server({ChatReply("a", 100, 20), ChatReply("b", 50, 10), ChatReply("c")});
  auto engine = NewOpenAICompatible(server.Base(), "", "m");
  const UsageStats before = GetUsageStats();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->Predict(Context(), "Hi"));
  const UsageStats after = GetUsageStats();
  EXPECT_EQ(after.prompt_tokens - before.prompt_tokens, 150);
  EXPECT_EQ(after.completion_tokens - before.completion_tokens, 30);
  EXPECT_EQ(after.requests - before.requests, 3);
  EXPECT_EQ(after.total_tokens, after.prompt_tokens + after.completion_tokens);
  // The cost is taken from the total tokens at 0.002 per thousand; 180 tokens, for example, give
  // 0.00036.
  EXPECT_DOUBLE_EQ(after.estimated_cost_usd, after.total_tokens / 1000.0 * 0.002);
  // UsageStatsJSON formats whatever struct it is handed, here filled in by hand, with its fields
  // in a fixed order.
  EXPECT_EQ(UsageStatsJSON({150, 30, 180, 2, 0.00036}),
            R"({"prompt_tokens":150,"completion_tokens":30,"total_tokens":180,"requests":2,"estimated_cost_usd":0.00036})");
}

// The local AI host is trimmed of spaces and trailing slashes, an empty host means localhost, and
// a host without a scheme gets http. Then port 11434 or 1234 and "/v1" are appended.
TEST_F(EngineTest, BuildsTheLocalServersFromTheLocalAIHost) {
  struct Case {
    std::string host;
    std::string ollama;
    std::string lmstudio;
  } const cases[] = {
      {"", "http://localhost:11434/v1", "http://localhost:1234/v1"},
      {"  192.168.1.20/ ", "http://192.168.1.20:11434/v1", "http://192.168.1.20:1234/v1"},
      {"http://box.local", "http://box.local:11434/v1", "http://box.local:1234/v1"},
      {"https://box.local//", "https://box.local:11434/v1", "https://box.local:1234/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    settings_.Change([&](AISettingsValues& v) { v.local_ai_host = c.host; });
    EXPECT_EQ(NewOllama("qwen3")->BaseURL(), c.ollama);
    EXPECT_EQ(NewLMStudio("")->BaseURL(), c.lmstudio);
  }
  // An LM Studio engine built with an empty model uses "local-model", and a custom engine uses
  // "local".
  EXPECT_EQ(NewLMStudio("")->config().Model, "local-model");
  EXPECT_EQ(NewCustom("http://127.0.0.1:8990/v1")->config().Model, "local");
  EXPECT_EQ(ConfigJSON(NewOllama("qwen3")->config()),
            R"({"base_url":"https://box.local:11434/v1","model":"qwen3","max_tokens":4096,"temperature":0.7})");
}

// An Ollama stand-in: the chat, the list of loaded models and the keep-alive calls.
class OllamaTest : public testing::Test {
 protected:
  // The Ollama port is pointed at the chat server, and an empty keep-alive leaves the default in
  // force. /api/ps reports two loaded models, and /api/generate accepts the keep-alive calls.
  void SetUp() override {
    settings_.Change([&](AISettingsValues& v) {
      v.local_ai_host = "127.0.0.1";
      v.ollama_port = server_.Port();
      v.ollama_keep_alive = "";
    });
    server_.web.Handle("/api/ps", Reply{.body = R"({"models":[{"name":"qwen3:latest"},{"name":"llama3.2:3b"}]})",
                                        .content_type = "application/json"});
    server_.web.Handle("/api/generate", Reply{.body = "{}", .content_type = "application/json"});
  }
  // The bodies of the /api/generate calls come back parsed, in the order they arrived.
  std::vector<nlohmann::json> keepAlives() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.web.Requests()) {
      if (r.path == "/api/generate") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  test::ScopedAISettings settings_;
  ChatServer server_;
};

// "qwen3" counts as the loaded "qwen3:latest", so only llama3.2:3b gets keep_alive 0 before the
// chat. After the answer the used model gets "60s", the value that an empty keep-alive setting
// yields.
TEST_F(OllamaTest, UnloadsOtherModelsAndSetsTheKeepAliveAfterUse) {
  auto a = NewOllama("qwen3")->Predict(Context(), "Hi");
  ASSERT_TRUE(a) << a.error();
  // Only the other model is unloaded before the question.
  auto ka = keepAlives();
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0], (nlohmann::json{{"model", "llama3.2:3b"}, {"keep_alive", 0}}));
  // About two seconds after the answer, the used model gets the default keep-alive.
  for (int i = 0; i < 100 && keepAlives().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ka = keepAlives();
  ASSERT_EQ(ka.size(), 2u);
  EXPECT_EQ(ka[1], (nlohmann::json{{"model", "qwen3"}, {"keep_alive", "60s"}}));
}

TEST_F(OllamaTest, LeavesMemoryAloneWhenKeepAliveIsMinusOne) {
  settings_.Change([](AISettingsValues& v) { v.ollama_keep_alive = "-1"; });
  ASSERT_TRUE(NewOllama("qwen3")->Predict(Context(), "Hi"));
  UnloadAllOllamaModels(Context(), "127.0.0.1");
  // The wait of 2500 ms outlasts the delayed keep-alive of about two seconds, so a call sent late
  // would still be caught.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Under "-1" neither Predict nor UnloadAllOllamaModels asks /api/ps or /api/generate; the chat
  // is the only request the server sees.
  for (const auto& r : server_.web.Requests()) EXPECT_EQ(r.path, "/v1/chat/completions");
}

TEST_F(OllamaTest, UnloadAllReachesTheServerOnTheHost) {
  // A bare host, a host with scheme and slash, and a host with an explicit port all reach the same
  // server; the bare forms take the port from the settings.
  for (std::string host : {std::string("127.0.0.1"), std::string("http://127.0.0.1/"),
                           "http://127.0.0.1:" + std::to_string(server_.Port())}) {
    SCOPED_TRACE(host);
    const std::size_t before = keepAlives().size();
    UnloadAllOllamaModels(Context(), host);
    auto ka = keepAlives();
    // Each unload sends one keep-alive per loaded model, in the order /api/ps lists them.
    ASSERT_EQ(ka.size(), before + 2);
    EXPECT_EQ(ka[before]["model"], "qwen3:latest");
    EXPECT_EQ(ka[before + 1]["model"], "llama3.2:3b");
  }
}

}  // namespace
}  // namespace korvo::ai
