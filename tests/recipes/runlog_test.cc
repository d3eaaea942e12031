/*
 * Exercises the run log: recordRun appends one JSON line per finished run to runLogPath() and
 * trims the file, loadRunLog and readRunLog read entries back, and recordMissed logs schedules
 * that never ran. The tests pin the exact line text and key order, the file's permissions, the
 * 400/200 trim rule, tolerance of broken and overlong lines, whole lines under concurrent writers,
 * and the text of quietSummary. Lines reads the raw file so the byte-level format can be checked
 * apart from the parser.
 */
#include "recipes/runlog.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "runtime/runner.h"
#include "support/sandbox.h"

namespace korvo::recipes {
namespace {

namespace fs = std::filesystem;

class RunLog : public test::FileSandbox {
 protected:
  // Returns the file's raw lines; a missing file yields an empty vector because the stream fails
  // before the first getline.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::ifstream in(runLogPath());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A fixed duration of 12 ms lets the expected lines spell out duration_ms exactly.
  static runtime::RunResult Result(const std::string& id, bool ok) {
    return {.workflow_id = id, .success = ok, .duration_ms = 12};
  }
};

TEST_F(RunLog, RecordsOneLineInTheOrderOfItsKeys) {
  runtime::RunResult r = Result("bills", false);
  // Of these, a and c succeeded, b was skipped and d and e failed. The expected line below counts
  // 2 steps and 1 skip, records only the first failing step, d, and lists both written paths.
  r.tasks = {
      {.task_id = "a", .success = true, .data = "wrote 3 bytes to /tmp/x/../out.txt"},
      {.task_id = "b", .success = true, .skip_reason = "condition false"},
      {.task_id = "c", .success = true, .data = "appended 1 row to /tmp/t.csv/"},
      {.task_id = "d", .success = false, .error = std::string(500, 'e')},
      {.task_id = "e", .success = false, .error = "second failure"},
  };
  const std::string recipe = R"({"workflow_id":"bills","description":"Pay <bills>","tasks":[]})";
  recordRun("ai", recipe, r);
  // A recipe that is not JSON and an empty workflow id; the expected line keeps only the basic
  // keys, with no description, skipped, saved, failed_step, error or recipe.
  recordRun("schedule", "not json", Result("", false));
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The time is wall-clock, so it is read back from the line itself and the rest is compared byte
  // for byte.
  const std::string time = nlohmann::json::parse(lines[0])["time"];
  // The saved paths come back normalized ("/tmp/x/../out.txt" becomes "/tmp/out.txt", the trailing
  // slash after t.csv is dropped), the 500-character error is cut to 400 plus "...", and the
  // recipe is stored as one JSON string rather than as an object.
  EXPECT_EQ(
      lines[0],
      R"({"time":")" + time +
          R"(","source":"ai","workflow_id":"bills","description":"Pay \u003cbills\u003e","success":false,"steps":2,"skipped":1,"duration_ms":12,"saved":["/tmp/out.txt","/tmp/t.csv"],"failed_step":"d","error":")" +
          std::string(400, 'e') + R"(...","recipe":)" + base::WriteJSON(nlohmann::json(recipe)) +
          "}");
  // Compares from "source" onward, which skips the time value.
  EXPECT_EQ(lines[1].substr(lines[1].find("\"source\"")),
            R"("source":"schedule","workflow_id":"","success":false,"steps":0,"duration_ms":12})");
  // Only the owner may read or write the log.
  EXPECT_EQ(fs::status(runLogPath()).permissions() & fs::perms::all, fs::perms(0600));

  // readRunLog returns the newest entries first, so the later "schedule" run is at index 0.
  std::vector<runLogEntry> newest = readRunLog(5);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].source, "schedule");
  EXPECT_EQ(newest[1].failed_step, "d");
  EXPECT_EQ(newest[1].saved, (std::vector<std::string>{"/tmp/out.txt", "/tmp/t.csv"}));
}

// The file may hold 400 lines untouched; the 401st write trims it to the newest 200, r202 through
// r401.
TEST_F(RunLog, TrimsToTheNewest200AfterThe401st) {
  for (int i = 1; i <= 400; ++i) recordRun("app", "", Result("r" + std::to_string(i), true));
  EXPECT_EQ(Lines().size(), 400u);
  recordRun("app", "", Result("r401", true));
  std::vector<runLogEntry> all = loadRunLog(runLogPath());
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().workflow_id, "r202");
  EXPECT_EQ(all.back().workflow_id, "r401");
}

TEST_F(RunLog, SkipsOverLongAndBrokenLinesAndReadsOn) {
  const std::string path = runLogPath();
  fs::create_directories(fs::path(path).parent_path());
  // WriteRunLogEntry gives one serialized entry without a line end, so the test controls the line
  // breaks.
  auto entry = [](int i) {
    return WriteRunLogEntry(
        {.time = "2026-01-01T00:00:00Z", .source = "app", .workflow_id = "w" + std::to_string(i)});
  };
  {
    std::ofstream out(path, std::ios::binary);
    out << entry(1) << "\n";
    // Valid JSON with every field, but 300 KiB long: it is skipped for its length alone.
    out << R"({"time":"t","source":"app","workflow_id":")" << std::string(300 * 1024, 'x')
        << "\"}\n";
    // Text that is not JSON, an object with no time, a time that is not a string and a blank line
    // are each skipped, and reading goes on after them.
    out << "not json\n"
        << R"({"source":"app"})"
        << "\n"
        << R"({"time":5})"
        << "\n\n";
    out << entry(2) << "\n";
    out << entry(3);  // no line end at the very end
  }
  std::vector<runLogEntry> all = loadRunLog(path);
  // Only w1, w2 and w3 survive the broken lines.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].workflow_id, "w1");
  EXPECT_EQ(all[2].workflow_id, "w3");
  // A missing file gives an empty list, not a failure.
  EXPECT_TRUE(loadRunLog(sandbox_ + "/missing.jsonl").empty());

  // Trimming keeps entries after the long line: the newest survive.
  {
    // This file holds one entry, an overlong line and then 401 entries, so trimming has to read
    // past the long line to keep the newest 200.
    std::ofstream out(path, std::ios::binary);
    out << entry(0) << "\n"
        << R"({"time":")" << std::string(300 * 1024, 'x') << "\"}\n";
    for (int i = 1; i <= 401; ++i) out << entry(i) << "\n";
  }
  trimRunLog(path);
  all = loadRunLog(path);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.back().workflow_id, "w401");
}

// Eight threads append 60 runs each at the same time.
TEST_F(RunLog, RunsEndingTogetherWriteWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 60; ++i) {
        runtime::RunResult r{.workflow_id = "t" + std::to_string(t) + "-" + std::to_string(i),
                             .success = true};
        recordRun("folder", "", r);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // 480 appends, each followed by a trim under the same lock: 401 becomes 200, then 79 more.
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines.size(), 279u);
  // Every line still parses as a whole object, so no two appends were interleaved.
  for (const std::string& line : lines) EXPECT_TRUE(base::IsJSONObject(line)) << line;
}

TEST_F(RunLog, MissedSchedulesAreRecordedNotRun) {
  // Two missed times are passed with a count of 2; the entry is logged, and the recipe is not run.
  recordMissed("bills", "Pay", {"2026-12-15T08:00:00+01:00", "2026-12-16T08:00:00+01:00"}, 2);
  std::vector<runLogEntry> all = loadRunLog(runLogPath());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].source, "schedule");
  EXPECT_FALSE(all[0].success);
  EXPECT_EQ(all[0].missed.size(), 2u);
  // The error gives the count and the first missed time, and says that missed runs are not caught
  // up.
  EXPECT_EQ(
      all[0].error,
      "not run: the program was not open at its scheduled time (2 time(s), first 2026-12-15T08:00:00+01:00). Missed runs are not caught up; run it by hand if it is still needed");
}

// Each row passes a run duration of 1499 ms, shown as "1.5 s". An empty name is shown as "korvo",
// answers and errors are trimmed, and a long answer is cut to 600 characters plus "...".
TEST(QuietSummary, TellsWhatRanOrWhereItStopped) {
  using runtime::TaskResult;
  // In the first row the last data is a write message, so the summary lists the normalized saved
  // path and gives no "Last answer" line. A failed step makes the summary FAILED even when success
  // is true, and it counts steps up to and including that one, so the step after it is ignored.
  struct Case {
    const char* name;
    bool success;
    std::vector<TaskResult> steps;
    const char* run_error;
    std::vector<std::string> repairs;
    std::string want;
  } const cases[] = {
      {"bills",
       true,
       {{.task_id = "a", .success = true, .data = "  first answer "},
        {.task_id = "b", .success = true, .skip_reason = "x"},
        {.task_id = "c", .success = true, .data = "wrote 2 bytes to /tmp/a/./b.txt"}},
       "",
       {"renamed a step", "fixed a path"},
       "OK: bills ran 2 step(s) in 1.5 s. 1 skipped (condition not met).\nFixed before running: renamed a step; fixed a path\nSaved: /tmp/a/b.txt\n(Ask again with details=true for every step's full output.)"},
      {"",
       true,
       {{.task_id = "a", .success = true, .data = " 42 "}},
       "",
       {},
       "OK: korvo ran 1 step(s) in 1.5 s.\nLast answer: 42\n(Ask again with details=true for every step's full output.)"},
      {"bills",
       true,
       {{.task_id = "a", .success = true},
        {.task_id = "bad", .success = false, .error = " boom "},
        {.task_id = "fix", .success = true}},
       "",
       {},
       R"(FAILED: bills stopped at step "bad" after 2 step(s). boom)"},
      {"bills",
       false,
       {},
       "korvo/schema: no tasks",
       {},
       "FAILED: bills stopped after 0 step(s). korvo/schema: no tasks"},
      {"long",
       true,
       {{.task_id = "a", .success = true, .data = std::string(700, 'y')}},
       "",
       {},
       "OK: long ran 1 step(s) in 1.5 s.\nLast answer: " + std::string(600, 'y') +
           "...\n(Ask again with details=true for every step's full output.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The success flag, run error and repairs come from the row; repairs are joined with "; ".
    EXPECT_EQ(quietSummary(c.name, c.success, c.steps, c.run_error, c.repairs, 1499), c.want);
  }
}

}  // namespace
}  // namespace korvo::recipes
