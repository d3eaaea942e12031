// The AI step's own cost. One ai_call against a loopback server that answers at once, so the
// figure is ours and not a model's, next to the same chat request sent bare through the HTTP
// client (what a hand-written curl POST costs). And compaction of a 1 MiB prompt next to one
// plain parse of the same JSON.
#include <httplib.h>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ai/engine.h"
#include "ai/settings.h"
#include "handlers/ai_call/ai_call.h"
#include "netguard/client.h"

namespace {

const char* kAnswer =
    R"({"choices":[{"message":{"role":"assistant","content":"The total is 118.40"}}],"usage":{"prompt_tokens":40,"completion_tokens":6}})";

// A chat server on a free loopback port that answers every POST at once.
struct InstantServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  InstantServer() {
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAnswer, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~InstantServer() {
    server.stop();
    thread.join();
  }
};

void BM_AICallStep(benchmark::State& state) {
  InstantServer srv;
  korvo::ai::AISettingsValues v = korvo::ai::Settings().Get();
  v.local_ai_host = "127.0.0.1";
  v.ollama_port = srv.port;
  v.ollama_keep_alive = "-1";
  korvo::ai::Settings().Set(v);
  auto engine = korvo::ai::NewOllama("llama3.2:3b");
  korvo::handlers::AICallHandler h(engine);
  korvo::handlers::NoopContext pc;
  korvo::schema::Task task{.id = "ask", .action_type = "ai_call", .target = "ollama",
                           .payload = {{"prompt", "Invoice 2291. Total due 118.40 EUR. What is the total?"}}};
  for (auto _ : state) {
    auto out = h.Execute(korvo::Context(), task, pc);
    if (!out.Success) state.SkipWithError(out.Error.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AICallStep)->Unit(benchmark::kMicrosecond);

void BM_BareChatPOST(benchmark::State& state) {
  InstantServer srv;
  const auto client = korvo::netguard::NewHTTPClient(std::chrono::seconds(120));
  const std::string body =
      R"({"model":"llama3.2:3b","messages":[{"role":"system","content":"Answer briefly."},{"role":"user","content":"Invoice 2291. Total due 118.40 EUR. What is the total?"}],"max_tokens":4096,"temperature":0.3})";
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/v1/chat/completions";
  for (auto _ : state) {
    auto r = client.Do(korvo::Context(), {.method = "POST",
                                          .url = url,
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = body});
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(nlohmann::json::parse(r->body));
  }
}
BENCHMARK(BM_BareChatPOST)->Unit(benchmark::kMicrosecond);

// About 1 MiB: an API answer of records with noise fields, between lines of prose.
std::string bigPrompt() {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; items.dump().size() < (1u << 20); ++i) {
    items.push_back({{"id", i},
                     {"node_id", "MDQ6VXNlcjE" + std::to_string(i)},
                     {"title", "Issue number " + std::to_string(i) + " about the parser"},
                     {"html_url", "https://example.com/issues/" + std::to_string(i)},
                     {"user", {{"login", "someone"}, {"avatar_url", "https://example.com/a.png"}}},
                     {"comments", i % 7},
                     {"state", "open"}});
  }
  return "Summarise the open issues:\n" + items.dump() + "\nThat is all.";
}

void BM_CompactData_1MiB(benchmark::State& state) {
  const std::string prompt = bigPrompt();
  for (auto _ : state) benchmark::DoNotOptimize(korvo::handlers::compactData(prompt));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_CompactData_1MiB)->Unit(benchmark::kMillisecond);

void BM_OneJSONParse_1MiB(benchmark::State& state) {
  const std::string prompt = bigPrompt();
  const std::size_t open = prompt.find('[');
  const std::size_t close = prompt.rfind(']');
  const std::string json = prompt.substr(open, close - open + 1);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(json));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_OneJSONParse_1MiB)->Unit(benchmark::kMillisecond);

// The worst case for compaction: a megabyte of brackets that never close.
void BM_CompactData_1MiB_Unclosed(benchmark::State& state) {
  std::string prompt;
  while (prompt.size() < (1u << 20)) prompt += R"([{"a": [1, {"b": ")";
  for (auto _ : state) benchmark::DoNotOptimize(korvo::handlers::compactData(prompt));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_CompactData_1MiB_Unclosed)->Unit(benchmark::kMillisecond);

}  // namespace
