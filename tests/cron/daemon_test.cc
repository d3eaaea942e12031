/*
 * Tests the cron daemon, which reads recipe JSON from a recipes directory and runs a recipe when
 * one of its steps has a schedule trigger that matches the minute. Each test writes recipes into a
 * sandbox and builds a Daemon with either the real runner or a counting run function. The test
 * then drives it through checkAndRun, or through Start and Stop with a ManualClock, so minutes
 * pass only when the test advances them. Results are read back from files the run wrote, the run
 * log, captured log text, or the recipes the run function received. Most tests pass "-" as
 * last_check_file; one passes a real file to test minutes missed while the daemon was closed.
 */
#include "cron/daemon.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/builders.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "recipes/runlog.h"
#include "runtime/runner.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace korvo::cron {
namespace {

namespace fs = std::filesystem;

// A local time as a point, through the C library's own reading of the time zone.
TimePoint Local(int year, int mon, int mday, int hour, int min) {
  // A zeroed tm leaves seconds at zero, so the point falls on the start of the minute.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  // -1 lets mktime decide whether daylight saving applies on that date, so the hour given stays
  // the wall-clock hour.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// The fixture adds a recipes directory with a personal folder inside the sandbox, and helpers that
// write recipe files. Its counting run function records calls under a mutex because the daemon
// started by Start runs recipes on its own thread.
class Schedules : public test::FileSandbox {
 protected:
  void SetUp() override {
    FileSandbox::SetUp();
    recipes_ = sandbox_ + "/work/recipes";
    fs::create_directories(recipes_ + "/personal");
  }
  void Recipe(const std::string& rel, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next line runs.
    std::ofstream(recipes_ + "/" + rel) << text;
  }
  // A run function that only counts and keeps what it was given.
  RunFn Counting() {
    return [this](const Context&, std::string_view recipe, const ReadyValues&) -> Status {
      std::lock_guard lock(mu_);
      given_.emplace_back(recipe);
      return {};
    };
  }
  std::size_t Given() {
    std::lock_guard lock(mu_);
    return given_.size();
  }
  std::string recipes_;
  std::mutex mu_;
  std::vector<std::string> given_;
};

TEST_F(Schedules, FiresARealRecipeAtItsMinuteOnTheInjectedClock) {
  // The clock starts at 07:59:30, so the first check sees 07:59, and only advancing the clock can
  // reach the scheduled 08:00.
  const TimePoint start = Local(2026, 12, 15, 7, 59) + std::chrono::seconds(30);
  Recipe("personal/morning.json",
         R"({"workflow_id":"morning","tasks":[
      {"id":"note","action_type":"file_op","trigger":"schedule:0 8 * * *","target":")" +
             P("out/morning.txt") +
             R"(","payload":{"operation":"write","content":"good morning"}}]})");
  Recipe("personal/evening.json", R"({"workflow_id":"evening","tasks":[
      {"id":"note","action_type":"file_op","trigger":"schedule:0 20 * * *","target":")" +
                                      P("out/evening.txt") +
                                      R"(","payload":{"operation":"write","content":"x"}}]})");
  // The real runner is used through ScheduleRunFn, so the file_op step really writes its file and
  // the run is logged.
  std::unique_ptr<runtime::Runner> runner = app::buildRunner();
  auto clock = std::make_shared<ManualClock>(start);
  Daemon daemon({.recipes_dir = recipes_,
                 .run = ScheduleRunFn(*runner),
                 .clock = clock,
                 .last_check_file = "-"});
  daemon.Start();
  // The pause gives the daemon's thread time to make its first check before the file's absence is
  // tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(P("out/morning.txt")));  // 07:59 is not the minute
  // 07:59:30 plus 31 seconds is 08:00:01, inside the 08:00 minute.
  clock->Advance(std::chrono::seconds(31));
  // Polls up to 2000 times at 10 ms each, about 20 seconds in all, for the write to appear.
  for (int i = 0; i < 2000 && !fs::exists(P("out/morning.txt")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  daemon.Stop();  // waits for the run
  EXPECT_EQ(Slurp(P("out/morning.txt")).value_or(""), "good morning");
  EXPECT_FALSE(fs::exists(P("out/evening.txt")));
  std::vector<recipes::runLogEntry> log = recipes::loadRunLog(recipes::runLogPath());
  // One entry means the morning recipe ran once and the evening one not at all.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, "schedule");
  EXPECT_EQ(log[0].workflow_id, "morning");
  EXPECT_TRUE(log[0].success);
  EXPECT_EQ(log[0].saved, std::vector<std::string>{P("out/morning.txt")});
}

TEST_F(Schedules, OneRunPerRecipeAndMinuteWithItsStepStartedByHand) {
  // twice has two steps that both match 08:00 but must give a single run. second has one step with
  // no trigger. upper's file ends in capital .JSON, capital's trigger starts with a capital S, and
  // old sits under _archive.
  Recipe("personal/twice.json", R"({"workflow_id":"twice","tasks":[
      {"id":"a","action_type":"notify","trigger":"schedule:* * * * *","target":"stdout","payload":{"message":"a"}},
      {"id":"b","action_type":"notify","trigger":"schedule:0 * * * *","target":"stdout","payload":{"message":"b"}}]})");
  Recipe("personal/second.json", R"({"workflow_id":"second","tasks":[
      {"id":"a","action_type":"notify","target":"stdout","payload":{"message":"a"}},
      {"id":"b","action_type":"notify","trigger":"schedule:0 8 * * *","target":"stdout","payload":{"message":"b"}}]})");
  Recipe("personal/upper.JSON", R"({"workflow_id":"upper","tasks":[
      {"id":"a","action_type":"notify","trigger":"schedule:0 8 * * *","target":"stdout","payload":{"message":"a"}}]})");
  Recipe("personal/capital.json", R"({"workflow_id":"capital","tasks":[
      {"id":"a","action_type":"notify","trigger":"Schedule:0 8 * * *","target":"stdout","payload":{"message":"a"}}]})");
  fs::create_directories(recipes_ + "/_archive");
  Recipe("_archive/old.json", R"({"workflow_id":"old","tasks":[
      {"id":"a","action_type":"notify","trigger":"schedule:* * * * *","target":"stdout","payload":{"message":"a"}}]})");
  Daemon daemon({.recipes_dir = recipes_, .run = Counting(), .last_check_file = "-"});
  // Three runs: twice, second and upper. So the capital extension is read, while the capitalised
  // trigger and the _archive recipe are not.
  EXPECT_EQ(daemon.checkAndRun(Local(2026, 12, 15, 8, 0)), 3);
  daemon.Stop();
  ASSERT_EQ(Given(), 3u);
  std::vector<std::string> ids;
  for (const std::string& r : given_) {
    auto v = nlohmann::json::parse(r);
    // In each recipe handed over, only the step that started it has its trigger set to manual, so
    // collecting those ids shows which step fired. For twice that is a, not b.
    for (const auto& t : v["tasks"]) {
      if (t.value("trigger", "") == "manual")
        ids.push_back(v["workflow_id"].get<std::string>() + "/" + t["id"].get<std::string>());
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"second/b", "twice/a", "upper/a"}));
}

TEST_F(Schedules, UnsoundSchedulesAreToldOnce) {
  // four has four fields and zero has a step of zero. big is 10 << 20 bytes of spaces and junk is
  // not JSON; none of them may run.
  Recipe("personal/four.json", R"({"workflow_id":"four","tasks":[
      {"id":"a","action_type":"notify","trigger":"schedule:0 8 * *","target":"stdout","payload":{"message":"a"}}]})");
  Recipe("personal/zero.json", R"({"workflow_id":"zero","tasks":[
      {"id":"a","action_type":"notify","trigger":"schedule:*/0 * * * *","target":"stdout","payload":{"message":"a"}}]})");
  Recipe("personal/big.json", std::string(10 << 20, ' '));
  Recipe("personal/junk.json", "{{{ not json");
  test::LogCapture log;
  Daemon daemon({.recipes_dir = recipes_, .run = Counting(), .last_check_file = "-"});
  // Checks at 08:00, 08:01 and 08:02 give three chances for a warning to repeat.
  for (int m = 0; m < 3; ++m) EXPECT_EQ(daemon.checkAndRun(Local(2026, 12, 15, 8, m)), 0);
  const std::string text = log.Text();
  const std::string four = R"([cron] "four": the schedule "0 8 * *" has 4 field(s))";
  ASSERT_NE(text.find(four), std::string::npos) << text;
  // The first and last positions are equal only if the four-field warning was logged once across
  // all three checks.
  EXPECT_EQ(text.find(four), text.rfind(four));
  EXPECT_NE(text.find(R"([cron] "zero": the minute field "*/0")"), std::string::npos) << text;
}

TEST_F(Schedules, MinutesMissedWhileClosedAreRecordedNotRun) {
  Recipe("personal/morning.json", R"({"workflow_id":"morning","description":"Say hi","tasks":[
      {"id":"a","action_type":"notify","trigger":"schedule:0 8 * * *","target":"stdout","payload":{"message":"a"}}]})");
  Recipe("personal/never.json", R"({"workflow_id":"never","tasks":[
      {"id":"a","action_type":"notify","trigger":"schedule:0 3 * * *","target":"stdout","payload":{"message":"a"}}]})");
  const std::string state = sandbox_ + "/state/last_check";
  fs::create_directories(sandbox_ + "/state");
  // The last check is saved as seconds since the epoch at 12:00 on the 12th. The daemon starts at
  // 12:00:20 on the 15th.
  const TimePoint closed = Local(2026, 12, 12, 12, 0);
  std::ofstream(state)
      << std::chrono::duration_cast<std::chrono::seconds>(closed.time_since_epoch()).count();
  const TimePoint now = Local(2026, 12, 15, 12, 0) + std::chrono::seconds(20);
  Daemon daemon({.recipes_dir = recipes_,
                 .run = Counting(),
                 .clock = std::make_shared<ManualClock>(now),
                 .last_check_file = state});
  daemon.Start();
  daemon.Stop();
  EXPECT_EQ(Given(), 0u);  // nothing is caught up
  std::vector<recipes::runLogEntry> log = recipes::loadRunLog(recipes::runLogPath());
  // One entry for each recipe whose minute passed while closed: morning at 08:00 and never at
  // 03:00, each on the 13th, 14th and 15th.
  ASSERT_EQ(log.size(), 2u);
  // The test does not fix the order of entries, so the morning entry is picked by its id.
  const recipes::runLogEntry& morning = log[0].workflow_id == "morning" ? log[0] : log[1];
  EXPECT_FALSE(morning.success);
  EXPECT_EQ(morning.description, "Say hi");
  // 08:00 on the 12th is before the saved 12:00 check, so it is not listed. 08:00 on the 15th is
  // before now, so it is.
  EXPECT_EQ(morning.missed,
            (std::vector<std::string>{base::RFC3339Local(Local(2026, 12, 13, 8, 0)),
                                      base::RFC3339Local(Local(2026, 12, 14, 8, 0)),
                                      base::RFC3339Local(Local(2026, 12, 15, 8, 0))}));
  EXPECT_NE(morning.error.find("(3 time(s), first "), std::string::npos) << morning.error;
  // The check is written: a second start right away finds nothing missed.
  Daemon again({.recipes_dir = recipes_,
                .run = Counting(),
                .clock = std::make_shared<ManualClock>(now),
                .last_check_file = state});
  again.Start();
  again.Stop();
  // The count stays at two, so the second daemon appended no entry.
  EXPECT_EQ(recipes::loadRunLog(recipes::runLogPath()).size(), 2u);
}

TEST(StartedNow, MarksOnlyTheStartingStep) {
  // Only the named step's trigger becomes manual. The other step, the bare 7 and the other key
  // come back as they were, with "<" left unescaped.
  EXPECT_EQ(
      startedNow(
          R"({"tasks":[{"id":"a","trigger":"schedule:* * * * *"},{"id":"b","trigger":"x"},7],"z":"<"})",
          "a"),
      R"({"tasks":[{"id":"a","trigger":"manual"},{"id":"b","trigger":"x"},7],"z":"<"})");
  // Text that is not JSON, or JSON without a tasks list, comes back unchanged.
  EXPECT_EQ(startedNow("not json", "a"), "not json");
  EXPECT_EQ(startedNow("[1]", "a"), "[1]");
}

}  // namespace
}  // namespace korvo::cron
