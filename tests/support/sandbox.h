// A private temporary folder that stands in for the person's home: the home, settings and
// temporary folders point into it, so the path check allows files under home/files and refuses
// the folder "outside". Removed with everything in it after the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace korvo::test {

class FileSandbox : public testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string tmpl = "/tmp/korvo-sandbox-" + std::to_string(::getpid()) + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    sandbox_ = fs::canonical(tmpl).string();
    home_ = sandbox_ + "/home";
    files_ = home_ + "/files";
    for (const std::string& dir : {files_, sandbox_ + "/tmp", sandbox_ + "/outside"}) {
      fs::create_directories(dir);
    }
    env_.Set("HOME", home_.c_str());
    env_.Set("XDG_CONFIG_HOME", (home_ + "/.config").c_str());
    env_.Set("TMPDIR", (sandbox_ + "/tmp").c_str());
    env_.Set("KORVO_PROJECT_DIR", (sandbox_ + "/work").c_str());
    env_.Set("KORVO_NO_ONEDRIVE", "0");
    for (const char* name :
         {"XDG_DATA_HOME", "KORVO_DESKTOP_DIR", "KORVO_PROOF_DIR", "KORVO_ALLOWED_PATHS"}) {
      env_.Set(name, nullptr);
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(sandbox_, ec);
  }

  // A path under home/files.
  std::string P(const std::string& rel) const { return files_ + "/" + rel; }

  void Put(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << content;
  }

  static std::optional<std::string> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ScopedEnv env_;
  std::string sandbox_, home_, files_;
};

}  // namespace korvo::test
