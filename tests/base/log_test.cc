#include "base/log.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvo::base {
namespace {

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(Log, PrefixesLocalTimeAndKeepsLinesWholeAcrossThreads) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  SetLogOutput(f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("korvo[%s]: step %d done", "wf" + std::to_string(t), i);
    });
  }
  for (auto& th : threads) th.join();
  SetLogOutput(nullptr);
  std::string text = readAll(f);
  std::fclose(f);

  int lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    EXPECT_THAT(
        line,
        testing::MatchesRegex(
            R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} korvo\[wf[0-3]\]: step [0-9]+ done)"))
        << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 200);
}

}  // namespace
}  // namespace korvo::base
