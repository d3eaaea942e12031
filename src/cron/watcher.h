// The drop-folder watcher: every 5 seconds (and at once when the system reports a new file in a
// watched folder) it looks at each saved recipe whose first step has a "folder:" trigger, and
// runs the recipe once for every file that has settled in that folder; the file then moves to
// "Done", "Skipped" or "Needs a look" inside the folder.
//
// Use (the server):
//   cron::Watcher watcher({.recipes_dir = workspace::RecipesDir(),
//                          .run = cron::FolderRunFn(runner),
//                          .check = folderCheck});
//   watcher.Start();   // returns at once
//   ...
//   watcher.Stop();    // or let the destructor do it
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "cron/clock.h"
#include "cron/run_fn.h"

namespace korvo::sysutil {
class FolderEvents;
}

namespace korvo::cron {

struct WatcherOptions {
  // Where saved recipes are read (recursively, as the recipe listing does); "" means
  // workspace::RecipesDir().
  std::string recipes_dir;
  RunFn run;
  // May be empty. A folder it refuses is logged at every scan and left alone.
  PathCheck check;
  // null means the system clock.
  std::shared_ptr<Clock> clock;
  std::chrono::seconds scan_every{5};
  // A file changed more recently than this may still be being written.
  std::chrono::seconds settle{4};
  // Runs under way at once for one drop folder, at most.
  int max_runs_per_folder = 50;
  // Listen for the system's word of new files (inotify); the timed scan runs either way.
  bool folder_events = true;
};

// Thread-safe. Per dropped file: unseen -> busy (a run under way) -> back to unseen with a retry
// time (temporary failure) or moved out into Done, Skipped or Needs a look. A file whose move
// fails is remembered by its size and change time and not started again until one of them
// changes.
class Watcher {
 public:
  explicit Watcher(WatcherOptions options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching on threads of their own and returns at once; the first timed scan comes one
  // interval after the start. A second call does nothing.
  void Start();
  // Ends the loop, cancels runs under way and waits for them; a file whose run was cancelled
  // stays where it is.
  void Stop();

  // One scan of every drop folder; returns the number of runs it started.
  int scan();
  // Runs under way now.
  int Running();

 private:
  struct Stuck {
    std::int64_t size = 0;
    std::int64_t changed = 0;  // nanoseconds since 1970
  };
  void loop(TimePoint next_scan);
  int handleFolder(const std::string& workflow_id, const std::string& step_id,
                   const std::string& folder, const std::string& recipe,
                   const std::string& patterns);
  // Clears busy for the file and counts the run as ended.
  void endRun(const std::string& key, const std::string& folder);
  void fileRun(const std::string& key, const std::string& workflow_id, const std::string& name,
               const std::string& folder, const std::string& recipe);

  WatcherOptions opt_;
  Context root_;
  Wakeup wake_;
  std::unique_ptr<sysutil::FolderEvents> events_;
  std::thread loop_thread_, events_thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards everything below; held only for table reads and writes
  std::condition_variable runs_done_;
  std::set<std::string> busy_;
  std::map<std::string, TimePoint> retry_at_;
  std::map<std::string, int> attempts_;
  std::map<std::string, Stuck> stuck_;
  std::map<std::string, int> running_in_;  // drop folder -> runs under way
  std::set<std::string> noted_;            // files already logged as not regular
  TimePoint next_settle_{};                // earliest moment an unsettled file settles
  int runs_ = 0;
};

// True when the lower-cased message holds one of the words of a passing failure ("timeout",
// "connection refused", "http 503", "locked", ...).
bool IsTemporary(std::string_view message);
// Names never started: Office lock files, hidden files, desktop.ini, thumbs.db and partial
// downloads.
bool skipFile(std::string_view name);
// Whether the name fits the patterns: file endings ("pdf", ".PDF") or wildcards ("INV*.pdf"),
// separated by commas; blank patterns take every file.
bool MatchesFile(std::string_view name, std::string_view patterns);
// Moves file into folder (created when missing) under its own name, or "stem (N).ext" with the
// first N from 2 that is free; never replaces a file there, even one that appears meanwhile.
[[nodiscard]] Status moveInto(const std::string& file, const std::string& folder);

}  // namespace korvo::cron
