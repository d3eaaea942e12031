// Discovery against real loopback ports and a private home folder.
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/sandbox.h"

namespace korvo::discovery {
namespace {

// A listening socket on 127.0.0.1:port, closed when this goes away; Ok() is false when the port
// is taken.
class Listener {
 public:
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 8) == 0;
  }
  // The socket is closed whenever one was made, even when bind or listen failed.
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that the descriptor is closed exactly once.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool Ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

using Discovery = test::FileSandbox;

// The port comes from FreeLoopbackPort. isPortOpen must report it open while the listener is alive
// and closed once the listener's scope ends.
TEST_F(Discovery, APortIsOpenOnlyWhileSomethingListens) {
  const int port = test::FreeLoopbackPort();
  {
    Listener l(port);
    ASSERT_TRUE(l.Ok());
    EXPECT_TRUE(isPortOpen(port));
  }
  EXPECT_FALSE(isPortOpen(port));
}

// The report lists six local servers in a fixed order with fixed ports, then four desktop clients,
// then the cloud providers whose key variables are set.
TEST_F(Discovery, TheReportNamesServersClientsAndKeys) {
  // Jan's usual port, when nothing else on this machine holds it.
  Listener jan(1337);
  std::filesystem::create_directories(home_ + "/.config/Claude");
  std::ofstream(home_ + "/.config/Claude/claude_desktop_config.json")
      << R"({"mcpServers": {"korvo-tamsil": {"command": "/a"}}})";
  std::filesystem::create_directories(home_ + "/.vscode");
  for (const char* key : {"OPENROUTER_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                          "GEMINI_API_KEY"}) {
    // All four key variables are cleared first so that values from the outer environment do not
    // reach the report.
    env_.Set(key, nullptr);
  }
  env_.Set("GEMINI_API_KEY", "g-123");
  env_.Set("OPENAI_API_KEY", "sk-1");
  // An empty key counts as unset: its provider is missing from the list checked below.
  env_.Set("ANTHROPIC_API_KEY", "");

  const SystemReport report = DiscoverAISystem();
  const std::string json = WriteSystemReport(report);
  auto v = nlohmann::json::parse(json);
  ASSERT_EQ(v["local_servers"].size(), 6u);
  const char* names[] = {"Ollama", "LM Studio", "vLLM", "Jan", "Mirel", "LocalAI"};
  const int ports[] = {11434, 1234, 8000, 1337, 8990, 8080};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(v["local_servers"][i]["name"], names[i]);
    EXPECT_EQ(v["local_servers"][i]["port"], ports[i]);
    EXPECT_EQ(v["local_servers"][i]["url"],
              "http://localhost:" + std::to_string(ports[i]) + "/v1");
    EXPECT_EQ(v["local_servers"][i]["details"], "");
  }
  // Binding 1337 fails when another program already holds the port, so the active flag is only
  // checked when this listener bound it.
  if (jan.Ok()) EXPECT_EQ(v["local_servers"][3]["active"], true);
  // The raw text keeps the writer's member order with the timestamp first, unlike dump() of the
  // parsed value, which sorts keys.
  EXPECT_TRUE(json.starts_with(R"({"timestamp":")" + report.timestamp +
                               R"(","local_servers":[{"name":"Ollama","port":11434,)"))
      << json;

  ASSERT_EQ(v["desktop_clients"].size(), 4u);
  // A client whose configuration file exists and names the engine's server is installed and
  // linked, and it carries the file's path. For the third client, a folder alone marks it
  // installed, with no path.
  EXPECT_EQ(v["desktop_clients"][0].dump(),
            R"({"config_path":")" + home_ +
                R"(/.config/Claude/claude_desktop_config.json","installed":true,"mcp_linked":true,"name":"Claude Desktop"})");
  EXPECT_EQ(v["desktop_clients"][1]["installed"], false);
  EXPECT_EQ(v["desktop_clients"][1]["mcp_linked"], false);
  EXPECT_EQ(v["desktop_clients"][2].dump(),
            R"({"installed":true,"mcp_linked":false,"name":"VS Code"})");
  EXPECT_EQ(v["desktop_clients"][3]["name"], "Antigravity IDE / SDK");
  EXPECT_EQ(v["desktop_clients"][3]["installed"], false);
  // Providers appear in the report's own order, not in the order the variables were set.
  EXPECT_EQ(v["cloud_providers"], nlohmann::json::array({"OpenAI", "Google Gemini"}));

  env_.Set("GEMINI_API_KEY", nullptr);
  env_.Set("OPENAI_API_KEY", nullptr);
  // With no key set, the providers member is written as null rather than an empty array, and it
  // ends the object.
  EXPECT_NE(WriteSystemReport(DiscoverAISystem()).find(R"("cloud_providers":null})"),
            std::string::npos);
}

}  // namespace
}  // namespace korvo::discovery
