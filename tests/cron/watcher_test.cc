/*
 * Exercises the folder watcher end to end. Each test writes recipes whose first task has a
 * "folder:" trigger into a sandboxed recipes directory, drops files into the watched folder, and
 * drives a Watcher in one of two ways: by calling scan() directly, or by Start() with a
 * ManualClock that the test advances. The Drops fixture supplies a run function that counts, under
 * a mutex, how often each item path ran and returns whatever status the test chooses, so runs on
 * the watcher's own threads can be counted. Results are read back from the Done, Skipped and
 * "Needs a look" folders, from captured log text and from the run log. Standalone tests call
 * moveInto, IsTemporary, skipFile and MatchesFile directly.
 */
#include "cron/watcher.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "app/builders.h"
#include "recipes/runlog.h"
#include "runtime/runner.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "sysutil/filetime.h"

namespace korvo::cron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the entry names of dir, sorted so that comparisons with expected vectors do not depend
// on iteration order. The error code makes a missing directory give an empty list instead of
// throwing.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits (real time, bounded) until pred holds.
template <class F>
bool Eventually(F pred, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return pred();
}

// Fixture that keeps recipes under <sandbox>/work/recipes/personal and counts runs per item in
// runs_, guarded by mu_, because the watcher calls the run function from other threads.
class Drops : public test::FileSandbox {
 protected:
  void SetUp() override {
    FileSandbox::SetUp();
    recipes_ = sandbox_ + "/work/recipes";
    fs::create_directories(recipes_ + "/personal");
  }
  void Recipe(const std::string& name, const std::string& text) {
    std::ofstream(recipes_ + "/personal/" + name + ".json") << text;
  }
  // A recipe whose first step watches folder and whose run is left to the run function.
  void Watching(const std::string& name, const std::string& folder) {
    // The JSON is built by plain concatenation, so name and folder go in unescaped and must not
    // contain quotes. The trigger has no "|pattern" part.
    Recipe(name, R"({"workflow_id":")" + name +
                     R"(","tasks":[{"id":"a","action_type":"notify","trigger":"folder:)" + folder +
                     R"(","target":"stdout","payload":{"message":"x"}}]})");
  }
  // The run function takes the value under the key "item", or an empty string if there is none. It
  // counts that value in runs_ before calling answer, so a failing answer is still counted, and
  // the lock is released before answer runs.
  RunFn Answering(std::function<Status(const std::string& item)> answer) {
    return [this, answer](const Context&, std::string_view, const ReadyValues& v) -> Status {
      std::string item;
      for (const auto& [k, val] : v) {
        if (k == "item") item = val;
      }
      {
        std::lock_guard lock(mu_);
        ++runs_[item];
      }
      return answer(item);
    };
  }
  int RunsOf(const std::string& item) {
    std::lock_guard lock(mu_);
    // contains() is checked first so that asking about an item never inserts a zero entry into
    // runs_.
    return runs_.contains(item) ? runs_[item] : 0;
  }
  // Scans and waits for the runs it started.
  int ScanAndWait(Watcher& w) {
    // scan() returns how many runs it started; the tests compare it with 0 or 1. The wait makes
    // sure those runs have finished and moved their files before anything is checked.
    const int n = w.scan();
    EXPECT_TRUE(Eventually([&] { return w.Running() == 0; }));
    return n;
  }
  std::string recipes_;
  std::mutex mu_;
  std::map<std::string, int> runs_;
};

// Uses the real runner with three recipes. "copy" watches only .txt files and writes a file into
// out/ named after item_name. In "skipper" the second task's run_if is false, and the file lands
// in Skipped. In "failer" the task reads a missing file, and its file lands in "Needs a look".
TEST_F(Drops, RealRecipesMoveEachFileToItsFolder) {
  const std::string done = P("drop_done"), skip = P("drop_skip"), fail = P("drop_fail");
  for (const std::string& d : {done, skip, fail}) fs::create_directories(d);
  // The file's name is written as given: a name with braces is never read as a placeholder.
  Recipe("copy",
         R"({"workflow_id":"copy","tasks":[
      {"id":"a","action_type":"file_op","trigger":"folder:)" +
             done + R"(|txt","target":")" + P("out/{{item_name}}.seen") +
             R"(","payload":{"operation":"write","content":"{{item_name}} at {{item}}"}}]})");
  Recipe("skipper", R"({"workflow_id":"skipper","tasks":[
      {"id":"a","action_type":"notify","trigger":"folder:)" +
                        skip + R"(","target":"stdout","payload":{"message":"hi"}},
      {"id":"b","action_type":"notify","target":"stdout","run_if":"1 == 2","payload":{"message":"never"}}]})");
  Recipe("failer", R"({"workflow_id":"failer","tasks":[
      {"id":"a","action_type":"file_op","trigger":"folder:)" +
                       fail + R"(","target":")" + P("missing/none.txt") +
                       R"(","payload":{"operation":"read"}}]})");
  // This name contains a template-like placeholder, which checks that item_name and item are put
  // in literally and never expanded.
  std::ofstream(done + "/{{env.HOME}}.txt") << "1";
  std::ofstream(done + "/b.txt") << "2";
  // notes.pdf fails the txt pattern and the "~$" lock file is skipped, so both must still be in
  // the folder at the end (see the Names check below).
  std::ofstream(done + "/notes.pdf") << "not a txt";
  std::ofstream(done + "/~$lock.txt") << "office lock";
  std::ofstream(skip + "/s.txt") << "3";
  std::ofstream(fail + "/f.txt") << "4";

  std::unique_ptr<runtime::Runner> runner = app::buildRunner();
  // The clock starts 10 s ahead of real time, so files written just now already count as settled.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + 10s);
  Watcher w({.recipes_dir = recipes_,
             .run = FolderRunFn(*runner),
             .clock = clock,
             .folder_events = false});
  w.Start();
  clock->Advance(5s);  // the first scan comes one interval after the start
  ASSERT_TRUE(Eventually([&] {
    return fs::exists(done + "/Done/b.txt") && fs::exists(skip + "/Skipped/s.txt") &&
           fs::exists(fail + "/Needs a look/f.txt") && fs::exists(done + "/Done/{{env.HOME}}.txt");
  }));
  w.Stop();
  EXPECT_EQ(Names(done), (std::vector<std::string>{"Done", "notes.pdf", "~$lock.txt"}));
  EXPECT_EQ(Slurp(P("out/{{env.HOME}}.txt.seen")).value_or(""),
            "{{env.HOME}}.txt at " + done + "/{{env.HOME}}.txt");
  EXPECT_TRUE(Names(skip) == std::vector<std::string>{"Skipped"});
  EXPECT_TRUE(Names(fail) == std::vector<std::string>{"Needs a look"});
  // Every run is in the run log as a folder run.
  std::map<std::string, int> by_id;
  for (const auto& e : recipes::loadRunLog(recipes::runLogPath())) {
    EXPECT_EQ(e.source, "folder");
    ++by_id[e.workflow_id + (e.success ? "+" : "-")];
  }
  // copy ran twice (b.txt and the braces file). failer failed once. skipper counts as a success
  // even though its second task was skipped.
  EXPECT_EQ(by_id, (std::map<std::string, int>{{"copy+", 2}, {"failer-", 1}, {"skipper+", 1}}));
}

TEST_F(Drops, ASettledFileStartsAndAnUnsettledOneWaits) {
  const std::string drop = P("drop");
  fs::create_directories(drop);
  Watching("w", drop);
  std::ofstream(drop + "/a.txt") << "x";
  // The times are anchored to the file's own change time. At +3 s the scan starts nothing, and at
  // +4 s it starts the run, so the settle wait ends after 3 s and by 4 s.
  const TimePoint changed = sysutil::FileChangeTime(drop + "/a.txt").value();
  auto clock = std::make_shared<ManualClock>(changed + 3s);
  Watcher w({.recipes_dir = recipes_,
             .run = Answering([](auto&) { return Status{}; }),
             .clock = clock,
             .folder_events = false});
  EXPECT_EQ(ScanAndWait(w), 0);
  clock->Set(changed + 4s);
  EXPECT_EQ(ScanAndWait(w), 1);
  EXPECT_TRUE(fs::exists(drop + "/Done/a.txt"));
}

TEST_F(Drops, NotRegularFilesAreLeftAlone) {
  const std::string drop = P("drop");
  fs::create_directories(drop);
  Watching("w", drop);
  // Both a FIFO and a symlink carry the .txt name, so only their file type keeps them from
  // starting.
  ASSERT_EQ(::mkfifo((drop + "/pipe.txt").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", drop + "/link.txt");
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + 10s);
  test::LogCapture log;
  Watcher w({.recipes_dir = recipes_,
             .run = Answering([](auto&) { return Status{}; }),
             .clock = clock,
             .folder_events = false});
  EXPECT_EQ(ScanAndWait(w), 0);
  EXPECT_EQ(ScanAndWait(w), 0);
  // Nothing moved, and no run started on either scan.
  EXPECT_EQ(Names(drop), (std::vector<std::string>{"link.txt", "pipe.txt"}));
  const std::string said =
      R"([folder] "w": pipe.txt is not a regular file, so it is left where it is)";
  const std::string text = log.Text();
  ASSERT_NE(text.find(said), std::string::npos) << text;
  // find equal to rfind means the notice was logged exactly once across both scans, not once per
  // scan.
  EXPECT_EQ(text.find(said), text.rfind(said));
}

TEST(MoveInto, NeverReplacesAndCountsUp) {
  const fs::path dir = fs::temp_directory_path() / ("korvo-move-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Done");
  struct Case {
    const char* dropped;
    std::vector<const char*> there;
    const char* lands;
  } const cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (3).pdf"},
      {"README", {"README"}, "README (2)"},
      {"a.b.c", {"a.b.c"}, "a.b (2).c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped);
    // Done is rebuilt for each case so that files from earlier cases do not change the numbering.
    fs::remove_all(dir / "Done");
    fs::create_directories(dir / "Done");
    for (const char* t : c.there) std::ofstream(dir / "Done" / t) << "old";
    std::ofstream(dir / c.dropped) << "new";
    ASSERT_TRUE(moveInto((dir / c.dropped).string(), (dir / "Done").string()));
    std::ifstream in(dir / "Done" / c.lands);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "new");
    // Files already in Done keep their "old" content, so a move never overwrites.
    for (const char* t : c.there) {
      std::ifstream old(dir / "Done" / t);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), {}), "old");
    }
  }
  // A folder that cannot be made is an error, and the file stays.
  std::ofstream(dir / "x.txt") << "x";
  // A regular file sits where the target folder would go, so the folder cannot be created.
  std::ofstream(dir / "blocked") << "a file where the folder should be";
  EXPECT_FALSE(moveInto((dir / "x.txt").string(), (dir / "blocked").string()));
  EXPECT_TRUE(fs::exists(dir / "x.txt"));
  fs::remove_all(dir);
}

TEST_F(Drops, AFailedMoveIsNotStartedAgainUntilTheFileChanges) {
  const std::string drop = P("drop");
  fs::create_directories(drop);
  Watching("w", drop);
  // Because Done is a regular file, every move of a.txt into Done fails.
  std::ofstream(drop + "/Done") << "a file where the Done folder should be";
  std::ofstream(drop + "/a.txt") << "x";
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + 10s);
  test::LogCapture log;
  Watcher w({.recipes_dir = recipes_,
             .run = Answering([](auto&) { return Status{}; }),
             .clock = clock,
             .folder_events = false});
  // "Done" itself is a regular file in the drop folder: it is started too, and cannot move
  // into itself either.
  for (int i = 0; i < 4; ++i) {
    ScanAndWait(w);
    clock->Advance(5s);
  }
  // Four scans 5 s apart start a.txt only once: a file whose move failed is remembered and not run
  // again while it stays unchanged.
  EXPECT_EQ(RunsOf(drop + "/a.txt"), 1);
  const std::string text = log.Text();
  const std::string said = R"([folder] "w": could not move a.txt)";
  ASSERT_NE(text.find(said), std::string::npos) << text;
  EXPECT_EQ(text.find(said), text.rfind(said));
  // Once the file changes it is a new file, and runs again.
  std::ofstream(drop + "/a.txt", std::ios::app) << "more";
  // Appending gives a new change time. The clock is set 10 s past real time so that the changed
  // file is already settled at the next scan.
  clock->Set(std::chrono::system_clock::now() + 10s);
  ScanAndWait(w);
  EXPECT_EQ(RunsOf(drop + "/a.txt"), 2);
}

TEST_F(Drops, PassingFailuresBackOffThenMoveOnSuccess) {
  const std::string drop = P("drop");
  fs::create_directories(drop);
  Watching("w", drop);
  std::ofstream(drop + "/a.txt") << "x";
  int failures_left = 3;
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + 10s);
  Watcher w({.recipes_dir = recipes_,
             .run = Answering([&](auto&) -> Status {
               // The post-decrement makes the first three calls fail and every later call succeed.
               // The message counts as a temporary failure.
               if (failures_left-- > 0) return std::unexpected("dial tcp: connection refused");
               return {};
             }),
             .clock = clock,
             .folder_events = false});
  // Runs are counted under the full path of the dropped file.
  const std::string key = drop + "/a.txt";
  struct Step {
    std::chrono::seconds advance;
    int runs;  // runs of the file so far, after this scan
  } const steps[] = {
      {0s, 1},              // fails; next try in 1 minute
      {59s, 1},   {2s, 2},  // fails; 2 minutes
      {119s, 2},  {2s, 3},  // fails; 4 minutes
      {239s, 3},  {2s, 4},  // succeeds: moved to Done
      {3600s, 4},
  };
  // The wait doubles after each temporary failure: 1, 2, then 4 minutes. For example, after run 2
  // at t=61 s the next try is due at t=181 s. Advancing 119 s reaches t=180 s, which is too early,
  // and the further 2 s reaches t=182 s, which starts run 3. After the success the file has gone,
  // so an hour more starts nothing.
  for (const Step& s : steps) {
    clock->Advance(s.advance);
    ScanAndWait(w);
    SCOPED_TRACE(s.advance.count());
    EXPECT_EQ(RunsOf(key), s.runs);
  }
  EXPECT_TRUE(fs::exists(drop + "/Done/a.txt"));
}

// Matching ignores case ("Connection Refused", "LOCKED"). A 503 status and a deadline timeout
// count as temporary; a missing file and bad input do not.
TEST(IsTemporary, WordsOfPassingFailures) {
  struct Case {
    const char* message;
    bool want;
  } const cases[] = {
      {"Get http://x: dial tcp: Connection Refused", true},
      {"HTTP 503 from server", true},
      {"the file is LOCKED by Excel", true},
      {"context deadline exceeded", true},
      {"file_op/read: no such file", false},
      {"workflow \"x\" failed: bad input", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(IsTemporary(c.message), c.want);
  }
}

// skipFile passes over "~$" lock files, names starting with a dot, desktop.ini and thumbs.db in
// any case, and the .crdownload, .part and .tmp endings. Patterns are comma-separated and trimmed,
// and they match the extension without regard to case, with or without a leading dot. A pattern
// without "*" acts as an extension, so "x.report.pdf" matches "report.pdf" but report.pdf itself
// does not. A broken glob, or a list of only blanks, matches nothing.
TEST(SkipAndMatch, NamesAndPatterns) {
  struct Case {
    const char* name;
    const char* patterns;
    bool started;
  } const cases[] = {
      {"~$budget.xlsx", "", false},
      {".hidden", "", false},
      {"Desktop.INI", "", false},
      {"THUMBS.DB", "", false},
      {"a.crdownload", "", false},
      {"a.PART", "", false},
      {"a.tmp", "", false},
      {"A.PDF", ".pdf, txt", true},
      {"b.txt", ".pdf, txt", true},
      {"c.doc", ".pdf, txt", false},
      {"invoice.pdf", "INV*.pdf", true},
      {"report.pdf", "report.pdf", false},
      {"x.report.pdf", "report.pdf", true},
      {"a.pdf", " pdf ", true},
      {"a.pdf", "[bad", false},
      {"a.pdf", " , ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " | " + c.patterns);
    EXPECT_EQ(!skipFile(c.name) && MatchesFile(c.name, c.patterns), c.started);
  }
}

// Checks that each file runs exactly once. The first case is the bare watcher with 10000 files.
// The second adds the test's own concurrent scans over 1500 files, which races listings against
// moves.
TEST_F(Drops, ManyFilesEachRunOnce) {
  struct Case {
    int files;
    // Scans of the test's own beside the watcher's, so runs end and move their files while a
    // scan is part-way through a listing that still holds them.
    bool own_scans;
  } const cases[] = {{10000, false}, {1500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    const std::string drop = P("drop" + std::to_string(c.files));
    fs::create_directories(drop);
    Watching("w" + std::to_string(c.files), drop);
    for (int i = 0; i < c.files; ++i) {
      std::ofstream(drop + "/f" + std::to_string(i) + ".txt") << i;
    }
    {
      std::lock_guard lock(mu_);
      // runs_ belongs to the fixture and is shared by both cases, so it is cleared before each
      // one.
      runs_.clear();
    }
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + 10s);
    Watcher w({.recipes_dir = recipes_,
               .run = Answering([](auto&) { return Status{}; }),
               .clock = clock,
               .folder_events = false});
    w.Start();
    clock->Advance(5s);
    const std::size_t want = static_cast<std::size_t>(c.files);
    ASSERT_TRUE(Eventually(
        [&] {
          // Each poll adds a scan of the test's own, so two scans can list the same file at once.
          if (c.own_scans) w.scan();
          return Names(drop + "/Done").size() == want;
        },
        300s))
        << Names(drop + "/Done").size();
    w.Stop();
    // The lock is still taken after Stop to read runs_ under the same mutex the run function used.
    std::lock_guard lock(mu_);
    EXPECT_EQ(runs_.size(), want);
    for (const auto& [item, n] : runs_) EXPECT_EQ(n, 1) << item;
    EXPECT_EQ(Names(drop), std::vector<std::string>{"Done"});
  }
}

}  // namespace
}  // namespace korvo::cron

namespace korvo::cron {
namespace {

// folder_events is left at its default, so file system events are on. Settle is 0 s so the new
// file can start at once.
TEST_F(Drops, WakesAtOnceForANewFileAndSurvivesItsFolderGoing) {
  const std::string drop = P("drop");
  fs::create_directories(drop);
  Watching("w", drop);
  // The timed scan is an hour away: only the system's word of the new file can start it.
  Watcher w({.recipes_dir = recipes_,
             .run = Answering([](auto&) { return Status{}; }),
             .scan_every = std::chrono::seconds(3600),
             .settle = std::chrono::seconds(0)});
  w.Start();
  std::ofstream(drop + "/a.txt") << "x";
  EXPECT_TRUE(Eventually([&] { return fs::exists(drop + "/Done/a.txt"); }));
  fs::remove_all(drop);
  // Gives the watcher time to see the folder disappear before the next scan.
  std::this_thread::sleep_for(100ms);
  w.scan();  // a missing folder is passed over
  fs::create_directories(drop);
  w.scan();  // watched again
  std::ofstream(drop + "/b.txt") << "y";
  EXPECT_TRUE(Eventually([&] { return fs::exists(drop + "/Done/b.txt"); }));
  w.Stop();
}

// The watched folder is outside the places DropFolderCheck allows, so the check refuses it before
// any run.
TEST_F(Drops, ARefusedDropFolderIsToldAndLeftAlone) {
  const std::string outside = sandbox_ + "/outside";
  Watching("w", outside);
  std::ofstream(outside + "/a.txt") << "x";
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + 10s);
  test::LogCapture log;
  Watcher w({.recipes_dir = recipes_,
             .run = Answering([](auto&) { return Status{}; }),
             .check = DropFolderCheck(),
             .clock = clock,
             .folder_events = false});
  EXPECT_EQ(ScanAndWait(w), 0);
  EXPECT_TRUE(fs::exists(outside + "/a.txt"));
  // The refusal reason is logged with the recipe name and a "file_op: " prefix.
  EXPECT_NE(log.Text().find(R"([folder] "w": file_op: )"), std::string::npos) << log.Text();
  // A folder the person may use passes the same check.
  EXPECT_TRUE(DropFolderCheck()(P("")));
}

}  // namespace
}  // namespace korvo::cron

namespace korvo::cron {
namespace {

// With a 1 s settle and a 1 s scan interval, a file that grows every 200 ms must not start until
// the writes stop.
TEST_F(Drops, AGrowingFileWaitsUntilItStopsGrowing) {
  const std::string drop = P("drop");
  fs::create_directories(drop);
  Watching("w", drop);
  Watcher w({.recipes_dir = recipes_,
             .run = Answering([](auto&) { return Status{}; }),
             .scan_every = std::chrono::seconds(1),
             .settle = std::chrono::seconds(1)});
  w.Start();
  std::string written;
  for (int i = 0; i < 12; ++i) {  // a piece every 200 ms for 2.4 s: never still for a second
    std::ofstream(drop + "/big.bin", std::ios::app) << "piece" << i << ";";
    written += "piece" + std::to_string(i) + ";";
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(Eventually([&] { return fs::exists(drop + "/Done/big.bin"); }));
  w.Stop();
  // The moved file holds every piece, so the run did not start on a partly written file.
  EXPECT_EQ(test::FileSandbox::Slurp(drop + "/Done/big.bin").value_or(""), written);
  // The file ran exactly once, even though it was seen growing over several scans.
  EXPECT_EQ(RunsOf(drop + "/big.bin"), 1);
  EXPECT_EQ(Names(drop), std::vector<std::string>{"Done"});
}

}  // namespace
}  // namespace korvo::cron
