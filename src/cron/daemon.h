// The schedule runner: at every whole minute, starts each saved recipe whose "schedule:" step
// matches that minute; and at start, records in the run log the scheduled minutes that passed
// while the program was closed (they are not run).
//
// Use (the server):
//   cron::Daemon daemon({.recipes_dir = workspace::RecipesDir(),
//                        .run = cron::ScheduleRunFn(runner)});
//   daemon.Start();   // returns at once
//   ...
//   daemon.Stop();    // or let the destructor do it
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cron/clock.h"
#include "cron/run_fn.h"

namespace korvo::cron {

struct DaemonOptions {
  // Where saved recipes are read (recursively, as the recipe listing does); "" means
  // workspace::RecipesDir().
  std::string recipes_dir;
  RunFn run;
  // null means the system clock.
  std::shared_ptr<Clock> clock;
  // Holds the last minute checked, so the next start can tell which minutes were missed. "" means
  // "schedule_last_check" in the app settings folder; "-" means none (nothing is recorded).
  std::string last_check_file;
};

// Thread-safe. Start and Stop may be called from any thread, Stop more than once.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Records missed minutes (since the last check written by an earlier run, at most 31 days
  // back) and starts the minute loop on a thread of its own; returns at once. A second call does
  // nothing.
  void Start();
  // Ends the loop, cancels runs under way (their context says so) and waits for them to end.
  void Stop();

  // The minute check for the minute of tick: starts a run (on a thread of its own) for every
  // saved recipe with a matching schedule, at most one per recipe. Returns how many started.
  int checkAndRun(TimePoint tick);
  // Records the minutes in (since, until] at which a saved recipe was scheduled, one run log
  // entry per recipe. Returns how many recipes had missed minutes.
  int recordMissedSince(TimePoint since, TimePoint until);

 private:
  void loop(TimePoint next);
  bool maybeRun(const std::string& path, const std::string& bytes, TimePoint tick);
  void startRun(std::string workflow_id, std::string recipe);

  DaemonOptions opt_;
  Context root_;
  Wakeup wake_;
  std::thread loop_thread_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::condition_variable runs_done_;
  int runs_ = 0;                  // guarded by mu_
  std::set<std::string> warned_;  // recipe path + expression already logged as unsound; mu_
};

// The minute of t (seconds and below cut off).
TimePoint WholeMinute(TimePoint t);

// The recipe bytes with the trigger of every step whose id is step_id set to "manual", so the
// runner treats that step as started by hand; unchanged when the bytes are not a JSON object.
std::string startedNow(std::string_view recipe, std::string_view step_id);

}  // namespace korvo::cron
