// Finding the local AI servers, the AI-choice file and the sentences for local failures.
#include "ai/local.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ai/mirel.h"
#include "support/ai_servers.h"
#include "support/scoped_env.h"

namespace korvo::ai {
namespace {

namespace fs = std::filesystem;

TEST(LocalAI, NamesTheActiveHost) {
  test::ScopedAISettings settings;
  struct Case {
    const char* host;
    const char* name;
    const char* mirel_addr;
    const char* mirel_base;
  } const cases[] = {
      {"", "localhost", "localhost:8990", "http://localhost:8990/v1"},
      {" http://192.168.1.20/ ", "192.168.1.20", "192.168.1.20:8990", "http://192.168.1.20:8990/v1"},
      {"https://box.local", "box.local", "box.local:8990", "http://box.local:8990/v1"},
      {"http://", "localhost", "localhost:8990", "http://localhost:8990/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    settings.Change([&](AISettingsValues& v) {
      v.local_ai_host = c.host;
      v.mirel_port = 8990;
    });
    EXPECT_EQ(activeLocalHostName(), c.name);
    EXPECT_EQ(localServerAddr("localhost:8990"), c.mirel_addr);
    EXPECT_EQ(localServerAddr("example.com:8990"), "example.com:8990");
    EXPECT_EQ(activeMirelBaseURL(), c.mirel_base);
  }
}

// A sentence is returned only when the base looks local and the error reads as a refused
// connection, and three wordings are recognised. An lmstudio target gets the Ollama sentence, an
// empty target on port 8990 gets Mirel's, and a 401 from Mirel gets the sign-in sentence.
TEST(LocalAI, JudgesErrors) {
  struct Case {
    const char* target;
    const char* base;
    const char* error;
    const char* want;
  } const cases[] = {
      {"mirel", "http://localhost:8990/v1",
       "ai: http request: Post \"http://localhost:8990/v1/chat/completions\": dial tcp 127.0.0.1:8990: connect: connection refused",
       "The AI on this PC (Mirel) isn't running. Open Mirel and try again."},
      // The HTTP client's own wording for a refused connection.
      {"ollama", "http://127.0.0.1:11434/v1",
       "ai: http request: Post \"http://127.0.0.1:11434/v1/chat/completions\": Failed to connect to 127.0.0.1 port 11434 after 0 ms: Couldn't connect to server",
       "The AI on this PC (Ollama) isn't running. Open Ollama and try again."},
      {"lmstudio", "http://localhost:1234/v1", "connectex: No connection could be made",
       "The AI on this PC (Ollama) isn't running. Open Ollama and try again."},
      {"", "http://192.168.1.5:8990/v1", "connection refused",
       "The AI on this PC (Mirel) isn't running. Open Mirel and try again."},
      {"ollama", "http://10.0.0.2:11434/v1", "connection refused",
       "The AI on this PC (Ollama) isn't running. Open Ollama and try again."},
      // Not local, or not a refused connection: no sentence.
      {"openrouter", "https://openrouter.ai/api/v1", "connection refused", ""},
      {"ollama", "http://localhost:11434/v1", "ai: server returned 500: boom", ""},
      {"mirel", "http://localhost:8990/v1", "ai: server returned 401: sign in",
       kMirelSignInSentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.error);
    EXPECT_EQ(UserFacingLocalAIError(c.target, c.base, c.error), c.want);
  }

  // An empty base counts as local, as do loopback, 192.168.x.x, 172.16 to 172.31 and .local names;
  // 172.32 and public hosts do not.
  struct Local {
    const char* base;
    bool local;
  } const locals[] = {
      {"", true},
      {"http://localhost:11434/v1", true},
      {"http://127.0.0.1:1/v1", true},
      {"http://192.168.0.4:1234/v1", true},
      {"http://172.20.1.1/v1", true},
      {"http://172.32.1.1/v1", false},
      {"http://printer.local:8990", true},
      {"https://api.example.com/v1", false},
      {"http://8.8.8.8/v1", false},
  };
  for (const Local& l : locals) {
    SCOPED_TRACE(l.base);
    EXPECT_EQ(looksLikeLocalAIBaseURL(l.base), l.local);
  }

  // The context-size wordings match regardless of case, as "Context Length exceeded" shows.
  EXPECT_TRUE(TooBigForAI(Context(), "ai: server returned 400: the prompt exceeds n_ctx"));
  EXPECT_TRUE(TooBigForAI(Context(), "Context Length exceeded"));
  EXPECT_FALSE(TooBigForAI(Context(), "ai: server returned 500: boom"));
  // A cancelled context makes TooBigForAI false whatever the error text says.
  Context stopped = Context().WithCancel();
  stopped.Cancel();
  EXPECT_FALSE(TooBigForAI(stopped, "out of memory"));
  for (const char* busy : {"ai: server returned 429: x", "Rate limit reached", "model overloaded",
                           "No endpoints found", "service temporarily down"}) {
    EXPECT_TRUE(busyAI(busy)) << busy;
  }
  // A bad key is not a busy server, so busyAI rejects a 401 while it accepts a 429 and the
  // overload wordings above.
  EXPECT_FALSE(busyAI("ai: server returned 401: bad key"));
  // The recipe-model test ignores case.
  EXPECT_TRUE(IsRecipeModel("My-KORVO-7B"));
  EXPECT_FALSE(IsRecipeModel("llama3.2:3b"));
}

// When both answer, Ollama wins over LM Studio; LM Studio is picked only when Ollama's port is
// closed; with nothing answering the result is still "ollama". Mirel's port stays closed
// throughout.
TEST(LocalAI, PicksTheFirstServerThatAnswers) {
  test::ScopedAISettings settings;
  test::WebServer lmstudio;
  const int closed = test::ClosedPort();
  settings.Change([&](AISettingsValues& v) {
    v.local_ai_host = "127.0.0.1";
    v.mirel_port = closed;
    v.ollama_port = closed;
    v.lmstudio_port = lmstudio.Port();
  });
  EXPECT_EQ(pickLocalServer(Context()), "lmstudio");
  test::WebServer ollama;
  settings.Change([&](AISettingsValues& v) { v.ollama_port = ollama.Port(); });
  EXPECT_EQ(pickLocalServer(Context()), "ollama");
  settings.Change([&](AISettingsValues& v) { v.ollama_port = v.lmstudio_port = closed; });
  EXPECT_EQ(pickLocalServer(Context()), "ollama");  // nothing answers
}

class AIChoiceTest : public testing::Test {
 protected:
  // Each process gets its own folder, named with its pid, and it is cleared first in case a run
  // with the same pid left files behind. XDG_CONFIG_HOME points there, so the choice file is
  // written inside it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvo-aichoice-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.Set("XDG_CONFIG_HOME", dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  test::ScopedEnv env_;
};

// The general choice and the recipe choice are kept side by side in one file, so saving one leaves
// the other intact. The file is readable and writable only by its owner, and the folder is open
// only to its owner.
TEST_F(AIChoiceTest, KeepsBothChoicesOwnerOnly) {
  EXPECT_EQ(SavedAIChoice().provider, "");  // no file: no choice, no failure
  ASSERT_TRUE(SaveRecipeAIChoice("ollama", "korvo-pro-8b"));
  ASSERT_TRUE(SaveAIChoice("lmstudio", "qwen3"));
  EXPECT_EQ(SavedAIChoice().provider, "lmstudio");
  EXPECT_EQ(SavedAIChoice().model, "qwen3");
  EXPECT_EQ(SavedRecipeAIChoice().provider, "ollama");
  EXPECT_EQ(SavedRecipeAIChoice().model, "korvo-pro-8b");
  const fs::path file = dir_ / "Korvo-Tamsil" / "ai_choice.json";
  EXPECT_EQ(aiChoicePath(), file.string());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // A damaged file reads as no choice.
  std::ofstream(file) << "{not json";
  EXPECT_EQ(loadAIChoice().provider, "");
  EXPECT_EQ(loadAIChoice().recipe_model, "");
}

// chosenLocalServer returns the saved choice only while that server's port answers and only when
// the choice names a local server; otherwise the provider is empty.
TEST_F(AIChoiceTest, UsesTheChosenLocalServerOnlyWhileItAnswers) {
  test::ScopedAISettings settings;
  test::WebServer lmstudio;
  settings.Change([&](AISettingsValues& v) {
    v.local_ai_host = "127.0.0.1";
    v.lmstudio_port = lmstudio.Port();
  });
  ASSERT_TRUE(SaveAIChoice("lmstudio", "qwen3"));
  ProviderModel chosen = chosenLocalServer(Context());
  EXPECT_EQ(chosen.provider, "lmstudio");
  EXPECT_EQ(chosen.model, "qwen3");
  settings.Change([&](AISettingsValues& v) { v.lmstudio_port = test::ClosedPort(); });
  EXPECT_EQ(chosenLocalServer(Context()).provider, "");
  ASSERT_TRUE(SaveAIChoice("openrouter", "x"));  // not a local server
  EXPECT_EQ(chosenLocalServer(Context()).provider, "");
}

}  // namespace
}  // namespace korvo::ai
