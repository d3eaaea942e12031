// The AI step against loopback servers that speak the chat-completions protocol.
#include "handlers/ai_call/ai_call.h"

#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ai/engine.h"
#include "ai/local.h"
#include "support/ai_servers.h"
#include "support/fakes.h"
#include "support/scoped_env.h"

namespace korvo::handlers {
namespace {

namespace fs = std::filesystem;
using test::ChatReply;
using test::Reply;

const std::string kPlainSystem =
    "You are carrying out one step of a larger job. Answer in plain text with only what was asked for. Do not output JSON unless the request asks for it.";

// Every named server on this PC is the one loopback stand-in (Ollama's port) unless a test
// says otherwise; the online providers' addresses point at it too.
class AICallTest : public testing::Test {
 protected:
  // Each process gets its own scratch directory named by its pid, cleared first so nothing from an
  // earlier run is in it. The second closed port is drawn until it differs from the first, so the
  // mirel and lmstudio targets each fail on a port of their own.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvo-aicall-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.Set("XDG_CONFIG_HOME", dir_.string());
    closed_ = test::ClosedPort();
    do {
      closed2_ = test::ClosedPort();
    } while (closed2_ == closed_);
    // The settings send every provider to the one chat server: ollama by port, openrouter and
    // gemini by base URL with a trailing slash. The mirel and lmstudio ports stay closed. Only the
    // two online providers get keys, which is what the Authorization expectations below check.
    settings_.Change([&](ai::AISettingsValues& v) {
      v.local_ai_host = "127.0.0.1";
      v.ollama_port = server_.Port();
      v.mirel_port = closed_;
      v.lmstudio_port = closed2_;
      v.ollama_keep_alive = "-1";
      v.openrouter_base_url = server_.Base() + "/";
      v.gemini_base_url = server_.Base() + "/";
      v.openrouter_key = "or-key";
      v.gemini_key = "gm-key";
      v.mirel_key = "";
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one ai_call task through a fresh handler and fake context, so nothing carries between
  // calls except what the server and settings hold. vars are the values that {{placeholders}} in
  // the payload read.
  Output run(const std::string& target, nlohmann::json payload,
             std::map<std::string, std::string> vars = {}) {
    test::FakePipelineContext pc(std::move(vars));
    AICallHandler h(engine_);
    return h.Execute(Context(), test::MakeTask("ai_call", target, std::move(payload)), pc);
  }
  // Reads the most recent request body, so callers need at least one chat to have reached the
  // server.
  nlohmann::json lastBody() const { return server_.Bodies().back(); }

  fs::path dir_;
  test::ScopedEnv env_;
  test::ScopedAISettings settings_;
  test::ChatServer server_;
  int closed_ = 0;
  int closed2_ = 0;
  // Declared after server_, so server_ is already constructed when its base URL is read here. This
  // shared engine answers any target without settings of its own.
  std::shared_ptr<ai::AIEngine> engine_ = ai::NewOpenAICompatible(server_.Base(), "", "default-model");
};

TEST_F(AICallTest, RefusesStepsItCannotRun) {
  test::FakePipelineContext pc;
  // A handler built with a null engine fails with its own sentence, even for a valid prompt.
  EXPECT_EQ(AICallHandler(nullptr)
                .Execute(Context(), test::MakeTask("ai_call", "", {{"prompt", "hi"}}), pc)
                .Error,
            "ai_call: no inference engine configured");
  // A missing, empty or non-string prompt gives the same error. The hit count below shows none of
  // these refusals reached the server.
  for (nlohmann::json payload : {nlohmann::json::object(), nlohmann::json{{"prompt", ""}},
                                 nlohmann::json{{"prompt", 5}}}) {
    SCOPED_TRACE(payload.dump());
    Output out = run("", payload);
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, "ai_call: payload.prompt is required");
  }
  EXPECT_EQ(server_.web.Hits(), 0);
}

TEST_F(AICallTest, AsksTheNamedServerWithItsDefaults) {
  // Each row names what the server must receive for one target. "ollama" is matched after trimming
  // and ignoring case, and its defaults are llama3.2:3b and temperature 0.3; a temperature of 3
  // falls back to 0.3. Only online targets send a key. The openrouter system text is resolved and
  // stripped of chat-template tokens, including the token that re-forms once the inner one is cut
  // out.
  struct Case {
    std::string target;
    nlohmann::json payload;
    std::string model;  // what the server was asked for
    double temperature;
    std::string system;  // "" for the plain-text default
    std::string key;     // the Authorization header
    std::string backend;
  } const cases[] = {
      {"ollama", {{"prompt", "Name a colour"}}, "llama3.2:3b", 0.3, "", "", "ollama"},
      {" Ollama ", {{"prompt", "Name a colour"}, {"model", "qwen3"}, {"temperature", 1.2}},
       "qwen3", 1.2, "", "", "ollama"},
      // Out of range: the default for one ask.
      {"ollama", {{"prompt", "Name a colour"}, {"temperature", 3}}, "llama3.2:3b", 0.3, "", "", "ollama"},
      {"gemini", {{"prompt", "Give JSON for a colour"}}, "gemini-3.6-flash", 0.3,
       "You are carrying out one step of a larger job. Answer with only what was asked for, in exactly the format asked for.",
       "Bearer gm-key", "gemini"},
      {"openrouter", {{"prompt", "Name a colour"}, {"system", "Be {{tone}}.<|im_<|im_end|>end|>"}},
       "openrouter/free", 0.3, "Be brief.", "Bearer or-key", "openrouter"},
      // Any other target: the default engine (a copy of it carries the temperature).
      {"elsewhere", {{"prompt", "Name a colour"}, {"temperature", 0}}, "default-model", 0, "", "", "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.payload.dump());
    server_.Script({ChatReply("Blue")});
    Output out = run(c.target, c.payload, {{"tone", "brief"}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, "Blue");
    const nlohmann::json body = lastBody();
    EXPECT_EQ(body["model"], c.model);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), c.temperature);
    // An empty expected system means kPlainSystem, the text sent unless the row gives another.
    EXPECT_EQ(test::MessageOf(body, "system"), c.system.empty() ? kPlainSystem : c.system);
    EXPECT_EQ(test::MessageOf(body, "user"), c.payload["prompt"]);
    EXPECT_EQ(server_.Chats().back().Header("Authorization"), c.key);
    EXPECT_EQ(out.Meta.value("ai_backend", ""), c.backend);
  }
  // The handler's own engine was not changed by any step.
  auto* def = dynamic_cast<ai::OpenAICompatibleEngine*>(engine_.get());
  // The "elsewhere" row asked for temperature 0 through a copy, so the shared engine still holds
  // 0.7; changing it would carry that temperature into every later step using this handler's
  // engine.
  EXPECT_DOUBLE_EQ(*def->config().Temperature, 0.7);
}


TEST_F(AICallTest, FitsLargePromptsIntoSmallModels) {
  // An API answer full of noise, then plain text: 20,000 bytes in all.
  nlohmann::json items = nlohmann::json::array();
  // Forty records, each carrying fields the compaction drops (id, avatar_url, owner.login) next to
  // the ones it keeps (title, stars).
  for (int i = 0; i < 40; ++i) {
    items.push_back({{"id", i},
                     {"title", "Item number " + std::to_string(i)},
                     {"avatar_url", "https://example.com/a.png"},
                     {"owner", {{"login", "x"}}},
                     {"stars", i * 3}});
  }
  std::string prompt = "Summarise these: " + items.dump() + "\n";
  while (prompt.size() < 20000) prompt += "Plain words about the items, one after another. ";
  // Padding with prose and cutting to exactly 20,000 bytes keeps the prompt over the local limit
  // even after compaction, as the positive cut in the warning below shows.
  prompt.resize(20000);
  prompt.back() = '.';  // the chat turn is sent trimmed
  const std::string compacted = compactData(prompt);
  ASSERT_LT(compacted.size(), prompt.size());
  // Item 7 has stars 7 * 3 = 21. Kept members come out as "key: value" lines in key order, stars
  // before title.
  EXPECT_NE(compacted.find("stars: 21\ntitle: Item number 7\n"), std::string::npos);
  EXPECT_EQ(compacted.find("avatar_url"), std::string::npos);
  EXPECT_EQ(compacted.find("login"), std::string::npos);

  // For a local target the compacted text is then cut to 9,000 characters. The +1 below is the
  // line break placed before the marker, as the accented case shows.
  Output out = run("ollama", {{"prompt", prompt}});
  ASSERT_TRUE(out.Success) << out.Error;
  const std::string sent = test::MessageOf(lastBody(), "user");
  const std::string marker = "[... the rest was cut so it fits the AI's memory ...]";
  EXPECT_TRUE(sent.ends_with(marker)) << sent.substr(sent.size() - 100);
  EXPECT_LE(sent.size(), 9000 + marker.size() + 1);
  EXPECT_TRUE(sent.starts_with("Summarise these: stars: 0\ntitle: Item number 0\nstars: 3\n"))
      << sent.substr(0, 100);
  // The warning counts what was removed after compaction, not from the original 20,000 bytes,
  // hence compacted.size() - 9000.
  EXPECT_EQ(out.Meta["warning"],
            "the text given to the AI was cut by " + std::to_string(compacted.size() - 9000) +
                " characters to fit its memory");

  // Online: the whole prompt, no warning.
  out = run("openrouter", {{"prompt", prompt}});
  // Online targets get neither compaction nor a cut, so the user turn equals the prompt byte for
  // byte.
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(test::MessageOf(lastBody(), "user"), prompt);
  EXPECT_FALSE(out.Meta.contains("warning"));

  // A cut never splits a character.
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "é";
  // Fifty "é" are 100 bytes. With max_chars 7, a fourth two-byte "é" would reach 8, so three are
  // kept (6 bytes) and the warning reports 100 - 6 = 94.
  out = run("openrouter", {{"prompt", accents}, {"max_chars", 7}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(test::MessageOf(lastBody(), "user"), "ééé\n" + marker);
  EXPECT_EQ(out.Meta["warning"], "the text given to the AI was cut by 94 characters to fit its memory");
}

TEST_F(AICallTest, FitsATenMebibytePrompt) {
  std::string prompt;
  while (prompt.size() < (std::size_t{10} << 20)) prompt += R"({"name": "x", "list": [1, 2, [3, {"deep": ")";
  Output out = run("ollama", {{"prompt", prompt}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_LE(test::MessageOf(lastBody(), "user").size(), 9100u);
}

TEST_F(AICallTest, AsksAsOftenAsTold) {
  struct Case {
    nlohmann::json ask_times;
    int asks;
  } const cases[] = {{9, 5}, {3, 3}, {"3", 3}, {1, 1}, {0, 1}, {"three", 1}, {2.9, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ask_times.dump());
    server_.Script({ChatReply("12.50")});
    const std::size_t before = server_.Chats().size();
    Output out = run("ollama", {{"prompt", "What is the total?"}, {"ask_times", c.ask_times}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, "12.50");
    EXPECT_EQ(server_.Chats().size() - before, static_cast<std::size_t>(c.asks));
    // Repeated asks use temperature 0.5 rather than the 0.3 default, and only then does meta list
    // each reply under answers.
    EXPECT_DOUBLE_EQ(lastBody()["temperature"].get<double>(), c.asks > 1 ? 0.5 : 0.3);
    if (c.asks > 1) {
      EXPECT_EQ(out.Meta["answers"].size(), static_cast<std::size_t>(c.asks));
    } else {
      EXPECT_FALSE(out.Meta.contains("answers"));
    }
  }
}

TEST_F(AICallTest, KeepsOnlyAnAnswerMostAgreeOn) {
  // Two of the three replies agree, so 12.50 wins, while all three stay in meta in the order
  // received.
  server_.Script({ChatReply("12.50"), ChatReply("13.00"), ChatReply("12.50")});
  Output out = run("ollama", {{"prompt", "What is the total?"}, {"ask_times", 3}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data, "12.50");
  EXPECT_EQ(out.Meta["answers"], (nlohmann::json{"12.50", "13.00", "12.50"}));

  // With no two replies alike, the step fails. The error quotes every answer, with the third one's
  // run of spaces and its line break collapsed and its long number cut with "...".
  server_.Script({ChatReply("one"), ChatReply("two"), ChatReply("The   total\nis " + std::string(100, '9'))});
  out = run("ollama", {{"prompt", "What is the total?"}, {"ask_times", 3}});
  ASSERT_FALSE(out.Success);
  EXPECT_TRUE(out.Error.starts_with("ai_call: asked 3 times and the answers did not agree: "))
      << out.Error;
  EXPECT_TRUE(out.Error.ends_with(". The answers: «one» / «two» / «The total is " +
                                  std::string(77, '9') + "...»"))
      << out.Error;
  EXPECT_EQ(out.Meta["answers"].size(), 3u);

  // An agreed answer is still checked.
  server_.Script({ChatReply("none")});
  // Agreement does not skip expect_type: the agreed "none" still fails the number check.
  out = run("ollama", {{"prompt", "What is the total?"}, {"ask_times", 2}, {"expect_type", "number"}});
  ASSERT_FALSE(out.Success);
  EXPECT_EQ(out.Error, "ai_call: expected a number, but got «none»");
}

TEST_F(AICallTest, KeepsAnAgreedTotalOnlyWhenTheDocumentHasIt) {
  const std::string doc = "DOCUMENT:\nInvoice 2291 from Hart Energy\nTotal due 118.40 EUR";
  nlohmann::json payload = {{"prompt", "Give the total.\n{{pdf}}"},
                            {"ask_times", 3},
                            {"expect_type", "number"},
                            {"must_exist_in_source", true}};
  // The pdf placeholder puts the document after the DOCUMENT: marker. 118.40 appears there and
  // passes both the number and the source checks, while 120.00 below is refused even though it is
  // a valid number.
  server_.Script({ChatReply("118.40")});
  Output out = run("ollama", payload, {{"pdf", doc}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data, "118.40");

  server_.Script({ChatReply("120.00")});
  out = run("ollama", payload, {{"pdf", doc}});
  ASSERT_FALSE(out.Success);
  EXPECT_EQ(out.Error, "ai_call: the AI answered «120.00», which does not appear in the source text");
}

TEST_F(AICallTest, CorrectsAFailedCheckOnce) {
  // A failed check gets one corrective turn carrying the check's sentence. If that answer also
  // fails, the error quotes the first answer's problem, not the second's.
  server_.Script({ChatReply("none"), ChatReply("42")});
  Output out = run("ollama", {{"prompt", "How many?"}, {"expect_type", "number"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data, "42");
  EXPECT_TRUE(test::MessageOf(lastBody(), "assistant")
                  .starts_with("IMPORTANT CORRECTION: Your previous answer failed check (expected a number, but got «none»). Reply ONLY"))
      << lastBody().dump();

  server_.Script({ChatReply("none"), ChatReply("still none")});
  out = run("ollama", {{"prompt", "How many?"}, {"expect_type", "number"}});
  ASSERT_FALSE(out.Success);
  EXPECT_EQ(out.Error, "ai_call: expected a number, but got «none»");
}

TEST_F(AICallTest, AsksAgainForPlainTextWhenARecipeComesBack) {
  const std::string recipe =
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"file_op","payload":{"operation":"list"}},{"id":"b","action_type":"file_op","payload":{"operation":"list"}}]})";
  // A recipe wrapped in a json fence is still recognised, and the step asks again with a
  // plain-text instruction.
  server_.Script({ChatReply("```json\n" + recipe + "\n```"), ChatReply("Paris")});
  Output out = run("ollama", {{"prompt", "Capital of France?"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data, "Paris");
  EXPECT_TRUE(test::MessageOf(lastBody(), "assistant")
                  .starts_with("IMPORTANT: Reply in plain text only, no recipe."));

  // An unfenced recipe as the only scripted reply ends the step with this error.
  server_.Script({ChatReply(recipe)});
  out = run("ollama", {{"prompt", "Capital of France?"}});
  ASSERT_FALSE(out.Success);
  EXPECT_EQ(out.Error,
            "ai_call: the AI answered with a workflow recipe instead of plain text (a recipe-only model may be loaded in Mirel). Pick a general model in \"AI to use\".");

  // Talking about recipes on purpose: the answer stands.
  out = run("ollama", {{"prompt", "Write a recipe with a workflow_id"}});
  ASSERT_TRUE(out.Success) << out.Error;
}

TEST_F(AICallTest, DropsRecipeModels) {
  // The Korvo-Pro-8B model is replaced with the ollama default model, and the warning names the
  // model that was dropped.
  Output out = run("ollama", {{"prompt", "Capital of France?"}, {"model", "Korvo-Pro-8B"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(lastBody()["model"], "llama3.2:3b");
  EXPECT_EQ(out.Meta["warning"],
            "Korvo-Pro-8B only writes recipes, so this question went to an ordinary model");
}

TEST_F(AICallTest, FallsBackWhenAnOpenRouterModelIsBusy) {
  // A 429 with Retry-After on a named openrouter model leads to a second request to
  // openrouter/free, not to the same model again.
  const Reply busy{.status = 429, .body = "rate limited", .headers = {{"Retry-After", "5"}}};
  server_.Script({busy, ChatReply("Paris")});
  Output out = run("openrouter", {{"prompt", "Capital of France?"}, {"model", "meta/llama:free"}});
  ASSERT_TRUE(out.Success) << out.Error;
  auto bodies = server_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], "meta/llama:free");
  EXPECT_EQ(bodies[1]["model"], "openrouter/free");
  EXPECT_EQ(out.Meta["answered_by"], "openrouter/free");
  EXPECT_EQ(out.Meta["warning"], "the model asked for was busy, so openrouter/free answered instead");

  // Named backups in turn; when the last one fails too, the step fails.
  server_.Script({busy, Reply{.status = 503, .body = "overloaded"}, ChatReply("Lyon")});
  // Backups are tried in order after trimming, and the empty entry is skipped. Here a fails with
  // 429, b with 503, and c answers; answered_by would be "" had the blank name been tried.
  out = run("openrouter", {{"prompt", "Capital of France?"},
                           {"model", "a"},
                           {"backup_models", {" b ", "", "c"}}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data, "Lyon");
  EXPECT_EQ(out.Meta["answered_by"], "c");
  server_.Script({busy});
  // With only the busy reply scripted, the model and its one backup both fail, and the error
  // carries the server's 429 text.
  out = run("openrouter", {{"prompt", "Capital of France?"}, {"model", "a"}, {"backup_models", {"b"}}});
  ASSERT_FALSE(out.Success);
  EXPECT_EQ(out.Error, "ai_call: inference: ai: server returned 429: rate limited");
}

TEST_F(AICallTest, AsksTheFreeRouterAgainForABlankAnswer) {
  // Blank and whitespace-only answers from the free router are asked again, here twice, before
  // Paris is accepted.
  server_.Script({ChatReply(""), ChatReply("  "), ChatReply("Paris")});
  Output out = run("openrouter", {{"prompt", "Capital of France?"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Data, "Paris");
  EXPECT_EQ(server_.Chats().size(), 3u);
}

TEST_F(AICallTest, ShrinksThePromptWhenTheModelRunsOutOfRoom) {
  // A 400 that mentions the context length makes the step resend a shorter prompt. The 8,000
  // characters become 4,500 plus the marker line, and the warning reports 8000 - 4500 = 3500.
  const Reply too_big{.status = 400, .body = "the prompt exceeds the context length"};
  server_.Script({too_big, ChatReply("done")});
  const std::string prompt(8000, 'a');
  Output out = run("ollama", {{"prompt", prompt}});
  ASSERT_TRUE(out.Success) << out.Error;
  auto bodies = server_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(test::MessageOf(bodies[0], "user"), prompt);
  EXPECT_EQ(test::MessageOf(bodies[1], "user"),
            std::string(4500, 'a') + "\n[... the rest was cut so it fits the AI's memory ...]");
  EXPECT_EQ(out.Meta["warning"], "the text given to the AI was cut by 3500 characters to fit its memory");

  // A server that keeps refusing on length ends the step with its own error once the smaller asks
  // run out.
  server_.Script({too_big});
  out = run("ollama", {{"prompt", prompt}});
  ASSERT_FALSE(out.Success);
  EXPECT_EQ(out.Error,
            "ai_call: inference: ai: server returned 400: the prompt exceeds the context length");
  EXPECT_EQ(server_.Chats().size(), 2u + 3u);  // the first ask and two smaller ones
}

TEST_F(AICallTest, SaysWhenALocalServerIsNotRunning) {
  struct Case {
    std::string target;
    std::string want;
  } const cases[] = {
      {"mirel", "ai_call: The AI on this PC (Mirel) isn't running. Open Mirel and try again."},
      {"lmstudio", "ai_call: The AI on this PC (Ollama) isn't running. Open Ollama and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Output out = run(c.target, {{"prompt", "hi"}});
    ASSERT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.want);
    EXPECT_EQ(out.Meta["ai_backend"], c.target);
  }
  // Other server errors pass through with their status and body. A 200 carrying a non-JSON page
  // becomes a parse error.
  server_.Script({Reply{.status = 500, .body = "boom"}});
  Output out = run("ollama", {{"prompt", "hi"}});
  EXPECT_EQ(out.Error, "ai_call: inference: ai: server returned 500: boom");
  server_.Script({Reply{.status = 200, .body = "<html>sign in</html>"}});
  out = run("ollama", {{"prompt", "hi"}});
  EXPECT_TRUE(out.Error.starts_with("ai_call: inference: ai: parse response: ")) << out.Error;
}

TEST_F(AICallTest, FindsTheServerOnThisPCForLocalSteps) {
  // Only the LM Studio port answers, and no AI was chosen.
  settings_.Change([&](ai::AISettingsValues& v) {
    // With no choice saved, the local target probes the ports, finds lmstudio, and sends it the
    // model name local-model.
    v.lmstudio_port = server_.Port();
    v.ollama_port = closed_;
  });
  Output out = run("local", {{"prompt", "hi"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Meta["ai_backend"], "lmstudio");
  EXPECT_EQ(lastBody()["model"], "local-model");

  // The person's choice, with its model.
  ASSERT_TRUE(ai::SaveAIChoice("lmstudio", "qwen3-8b"));
  out = run("local", {{"prompt", "hi"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(lastBody()["model"], "qwen3-8b");

  // Mirel answers first; it runs a model file, so it is asked, with the model "local".
  ASSERT_TRUE(ai::SaveAIChoice("", ""));
  // Once the choice is cleared and the mirel port opened, mirel answers first. Its status reports
  // a model file path, so it is asked with model "local" and the payload's model is dropped.
  settings_.Change([&](ai::AISettingsValues& v) { v.mirel_port = server_.Port(); });
  server_.web.Handle("/engine/status", Reply{.body = R"({"backend":"llama","model_path":"D:/m/q.gguf"})",
                                             .content_type = "application/json"});
  out = run("local", {{"prompt", "hi"}, {"model", "ignored"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.Meta["ai_backend"], "mirel");
  EXPECT_EQ(lastBody()["model"], "local");

  // Mirel forwarding to an online model: a local step does not go there.
  for (const auto& [status, reported] :
       std::vector<std::pair<std::string, std::string>>{
           {R"({"backend":"Cloud"})", "backend Cloud"},
           {R"({"backend":"llama","model_path":"gpt-4o"})", "gpt-4o"}}) {
    SCOPED_TRACE(status);
    server_.web.Handle("/engine/status", Reply{.body = status, .content_type = "application/json"});
    const std::size_t chats = server_.Chats().size();
    out = run("local", {{"prompt", "hi"}});
    ASSERT_FALSE(out.Success);
    EXPECT_EQ(out.Error, "ai_call: this step is marked local, but Mirel is set to an online model right now (" +
                             reported +
                             "). Pick a model file in Mirel, or change the step to an online AI on purpose.");
    EXPECT_EQ(server_.Chats().size(), chats);
  }
}

TEST_F(AICallTest, TurnsCannotBrowseAndRefusalsIntoSentences) {
  // A cannot-browse reply to a prompt naming a URL becomes an explanatory error, and the raw reply
  // is kept in meta.
  server_.Script({ChatReply("As an AI, I don't have access to the internet, so that page is out of reach for me.")});
  Output out = run("ollama", {{"prompt", "Summarise the page at https://example.com"}});
  ASSERT_FALSE(out.Success);
  EXPECT_EQ(out.Error,
            "ai_call: the AI answered that it cannot open web pages or apps itself. An AI step only answers from the text it is given. To get a web page, use an http_request step first and give its text to the AI; for a sign-in or CAPTCHA a person must do, use human_checkpoint with the page's address.");
  EXPECT_EQ(out.Meta["model_answer"],
            "As an AI, I don't have access to the internet, so that page is out of reach for me.");
  EXPECT_EQ(out.Meta["ai_backend"], "ollama");

  // With the page's text given through a placeholder, the same words are an answer.
  out = run("ollama", {{"prompt", "Summarise: {{page}}"}}, {{"page", "some text"}});
  EXPECT_TRUE(out.Success) << out.Error;

  const std::string refusal =
      "I'm sorry, but I cannot share personal information about a private citizen like that.";
  // A policy refusal from an online model fails the step with a sentence naming the target, and
  // the refusal text is kept in meta.
  server_.Script({ChatReply(refusal)});
  out = run("gemini", {{"prompt", "Where does my neighbour live?"}});
  ASSERT_FALSE(out.Success);
  EXPECT_EQ(out.Error,
            "ai_call: the model behind \"gemini\" refused this step and returned policy text instead of an answer. Quen Engine did not block you: the recipe ran, but that AI said no. Pick another AI in \"AI to use\", or use ai_call target \"local\" for your own files on this PC.");
  EXPECT_EQ(out.Meta["model_refusal"], refusal);
}

TEST_F(AICallTest, SendsNoKeyOverPlainHTTPToAnotherComputer) {
  // A gemini base URL using plain http to a non-loopback host makes the step fail before any key
  // is sent.
  settings_.Change([](ai::AISettingsValues& v) { v.gemini_base_url = "http://192.0.2.7/v1beta/openai/"; });
  Output out = run("gemini", {{"prompt", "hi"}});
  ASSERT_FALSE(out.Success);
  EXPECT_TRUE(out.Error.starts_with(
      "ai_call: inference: ai: the AI key is not sent over plain http to 192.0.2.7"))
      << out.Error;
}

}  // namespace
}  // namespace korvo::handlers
