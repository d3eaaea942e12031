// A private workspace served by the real korvo serve program on a free loopback port: the
// sandbox's home, settings, recipes and Desktop folders, and calls through the API guard.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/sandbox.h"
#include "support/serve_process.h"
#include "support/subprocess.h"

namespace korvo::test {

class ServedWorkspace : public FileSandbox {
 protected:
  std::string SettingsDir() const { return home_ + "/.config/Korvo-Tamsil"; }
  std::string RecipesDir() const { return sandbox_ + "/work/recipes"; }
  std::string DesktopDir() const { return sandbox_ + "/desk"; }

  // The environment of the program: no browser, no update check, the Desktop in the sandbox.
  std::map<std::string, std::string> ServeEnv() const {
    std::map<std::string, std::string> env = {{"KORVO_NO_OPEN_BROWSER", "true"},
                                              {"KORVO_UPDATE_URL", ""},
                                              {"KORVO_DESKTOP_DIR", DesktopDir()}};
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }

  // Starts korvo serve and reads its API token.
  void Start() {
    std::filesystem::create_directories(DesktopDir());
    port_ = FreeLoopbackPort();
    proc_ = std::make_unique<ServeProcess>(
        KorvoBinary(), std::vector<std::string>{"serve", "--port", std::to_string(port_)},
        ServeEnv());
    ASSERT_TRUE(proc_->WaitHealthy(port_)) << proc_->Err();
    auto token = Slurp(SettingsDir() + "/api_token");
    ASSERT_TRUE(token.has_value());
    ASSERT_GE(token->size(), 64u);
    token_ = token->substr(0, 64);
  }

  std::string TokenHeader() const { return "X-Korvo-Token: " + token_ + "\r\n"; }

  // A call with the token and, when there is a body, "Content-Type: application/json"; gives up
  // after timeout_ms.
  RawAnswer Call(const std::string& method, const std::string& target, const std::string& body = "",
                 int timeout_ms = 30000) {
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n" + TokenHeader();
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return SendRaw(port_, request, timeout_ms);
  }
  RawAnswer Post(const std::string& target, const nlohmann::json& body) {
    return Call("POST", target, body.dump());
  }

  // The answer's body as JSON; null (with a test failure) when it is not JSON.
  static nlohmann::json Body(const RawAnswer& a) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << a.body;
    return j.is_discarded() ? nlohmann::json() : j;
  }

  // Writes a file below the recipes folder.
  void PutRecipe(const std::string& rel, const std::string& content) {
    const std::filesystem::path p = RecipesDir() + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  int port_ = 0;
  std::string token_;
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<ServeProcess> proc_;
};

}  // namespace korvo::test
