#include "runtime/repairlog.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "handlers/notify.h"
#include "runtime/runner.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace korvo::runtime {
namespace {

namespace fs = std::filesystem;

TEST(ErrorAtlas, ClassifiesByTheFirstRuleThatHolds) {
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      {"", ""},
      {"   ", ""},
      {"the retry changed nothing", "No-Op Retry Error"},
      {"the value Does Not Appear In The Source", "Implicit Output Validation Error"},
      {"step \"x\" moves files, which you did not ask for", "Unnecessary / Unasked Action"},
      {"korvo/schema: workflow_id is required", "Missing Required Element"},
      {"step \"a\": replaced the made-up user name", "Factual Error / Hallucination"},
      {"address https://example.com/x was a guess", "Factual Error / Hallucination"},
      {"korvo/schema: task \"b\" not found in workflow \"w\"", "Incorrect Identification"},
      {"step \"a\": \"stdout\" is not a file", "Specification Misinterpretation"},
      {"korvo/schema: duplicate task id \"a\"", "Control Flow / Dependency Error"},
      {"repaired small JSON syntax error before running", "Output Formatting Error"},
      {"korvo/schema: task \"a\" missing target", "Tool/API Usage Error"},
      // A kind read as another kind passes over the misreading, flow and format rules.
      {"step \"a\": kind \"fetch\" read as \"http_request\"", "Tool/API Usage Error"},
      {"step \"a\": kind \"loop\" read as \"for_each\" (json)", "Tool/API Usage Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClassifyErrorAtlas(c.text), c.want);
  }
  EXPECT_EQ(ClassifyErrorAtlasAll({"repaired small JSON syntax error before running",
                                   "JSON truncated", "workflow_id is required"},
                                  "korvo/schema: task \"a\" missing target"),
            (std::vector<std::string>{"Output Formatting Error", "Missing Required Element",
                                      "Tool/API Usage Error"}));
}

class RepairLogTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("repairlog-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    env_.Set("XDG_CONFIG_HOME", dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> lines() {
    std::ifstream in(repairLogPath());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
  test::ScopedEnv env_;
};

TEST_F(RepairLogTest, WritesOneEntryPerRepairedOrRefusedRecipe) {
  EXPECT_EQ(repairLogPath(), (dir_ / "Korvo-Tamsil" / "repairs.jsonl").string());
  LogRepairs("quiet", {}, "");
  EXPECT_FALSE(fs::exists(repairLogPath()));

  LogRepairs("w", {}, "korvo/schema: task \"a\" missing target");
  LogRepairs("v", {"repaired small JSON syntax error before running"}, "");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  const std::string time =
      R"re("time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})")re";
  EXPECT_TRUE(std::regex_match(
      got[0],
      std::regex(
          R"(\{"all_categories":\["Tool/API Usage Error"\],"error_category":"Tool/API Usage Error","fixed":null,"refused":"korvo/schema: task \\"a\\" missing target",)" +
          time + R"(,"korvo":"w"\})")))
      << got[0];
  EXPECT_TRUE(std::regex_match(
      got[1],
      std::regex(
          R"(\{"all_categories":\["Output Formatting Error"\],"error_category":"Output Formatting Error","fixed":\["repaired small JSON syntax error before running"\],"refused":"",)" +
          time + R"(,"korvo":"v"\})")))
      << got[1];
  EXPECT_EQ(fs::status(repairLogPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RepairLogTest, RotatesOnlyAboveTwoMebibytes) {
  LogRepairs("w", {"note"}, "");
  fs::resize_file(repairLogPath(), 2097152);
  LogRepairs("w", {"note"}, "");
  EXPECT_FALSE(fs::exists(repairLogPath() + ".old"));
  fs::resize_file(repairLogPath(), 2097153);
  LogRepairs("w", {"note"}, "");
  EXPECT_TRUE(fs::exists(repairLogPath() + ".old"));
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(RepairLogTest, SummaryCountsAndClustersRefusals) {
  EXPECT_EQ(
      WriteRepairLogSummary(SummarizeRepairLog()),
      R"({"total_entries":0,"total_fixed":0,"total_refused":0,"by_category":{},"top_unhealed_rules":[]})");
  for (int i = 0; i < 25; ++i) {
    const std::string reason = "korvo/schema: task \"t" + std::to_string(i) + "\" missing target";
    for (int k = 0; k <= (i == 7 ? 3 : i == 3 ? 2 : 0); ++k) LogRepairs("w", {}, reason);
  }
  LogRepairs("w", {"repaired small JSON syntax error before running", "trigger moved"}, "");
  {
    // A line the program never writes, a line too long to be an entry, and later entries.
    std::ofstream out(repairLogPath(), std::ios::app);
    out << "not json\n" << std::string(70 * 1024, 'x') << "\n";
    out << R"({"fixed":["JSON truncated"],"refused":"  korvo/schema: workflow_id is required "})"
        << "\n";
  }
  RepairLogSummary s = SummarizeRepairLog();
  EXPECT_EQ(s.total_entries, 25 + 3 + 2 + 1 + 1);
  EXPECT_EQ(s.total_refused, 25 + 3 + 2 + 1);
  EXPECT_EQ(s.total_fixed, 3);
  EXPECT_EQ(s.by_category["Tool/API Usage Error"], 30);
  EXPECT_EQ(s.by_category["Output Formatting Error"], 2);  // the last entry is classified anew
  EXPECT_EQ(s.by_category["Control Flow / Dependency Error"], 1);
  EXPECT_EQ(s.by_category["Missing Required Element"], 1);
  ASSERT_EQ(s.top_unhealed_rules.size(), 20u);
  EXPECT_EQ(s.top_unhealed_rules[0].reason, "korvo/schema: task \"t7\" missing target");
  EXPECT_EQ(s.top_unhealed_rules[0].count, 4);
  EXPECT_EQ(s.top_unhealed_rules[1].reason, "korvo/schema: task \"t3\" missing target");
  EXPECT_EQ(s.top_unhealed_rules[2].count, 1);
  EXPECT_EQ(s.top_unhealed_rules[2].reason, "korvo/schema: task \"t0\" missing target");
  EXPECT_EQ(s.top_unhealed_rules[3].reason, "korvo/schema: task \"t1\" missing target");
  EXPECT_EQ(s.top_unhealed_rules[2].category, "Tool/API Usage Error");
}

TEST_F(RepairLogTest, TheRunnerLogsRepairsAndRefusals) {
  auto log = std::make_optional<test::LogCapture>();
  auto registry = std::make_shared<handlers::Registry>();
  registry->Register("notify", std::make_shared<handlers::NotifyHandler>());
  Runner runner(registry, nullptr);
  ASSERT_TRUE(runner.RunJSON(
      Context(),
      R"({"workflow_id":"ok","tasks":[{"id":"a","action_type":"notify","target":"stdout","payload":{"message":"hi"}}]})"));
  EXPECT_FALSE(fs::exists(repairLogPath()));  // nothing repaired, nothing refused
  ASSERT_TRUE(runner.RunJSON(
      Context(),
      R"({"workflow_id":"cut","tasks":[{"id":"a","action_type":"notify","target":"stdout","payload":{"message":"hi"}})"));
  ASSERT_TRUE(runner.RunJSON(
      Context(), R"({"workflow_id":"bad","tasks":[{"id":"a","action_type":"http_request"}]})"));
  log.reset();
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(
      got[0].find(R"("fixed":["repaired small JSON syntax error before running"],"refused":"")"),
      std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(R"("refused":"korvo/schema: task \"a\" missing target")"),
            std::string::npos)
      << got[1];
}

}  // namespace
}  // namespace korvo::runtime
