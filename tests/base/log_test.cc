/*
 * Checks that Logf can be called from several threads at once. LogCapture collects all the output,
 * and each captured line must be one whole message with a date-and-time prefix, never mixed with
 * another message.
 */
#include "base/log.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace korvo::base {
namespace {

TEST(Log, PrefixesLocalTimeAndKeepsLinesWholeAcrossThreads) {
  test::LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("korvo[%s]: step %d done", "wf" + std::to_string(t), i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = log.Text();

  int lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line with no newline fails here, so every message must end in one.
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
  // Four threads each write fifty messages, so there must be 200 lines. A lower count would mean
  // lines were merged or lost.
  EXPECT_EQ(lines, 200);
}

}  // namespace
}  // namespace korvo::base
