/*
 * Runs recipes on their cron schedules. Start first logs and records the minutes missed since the
 * saved last check and saves the current minute. It then starts a loop thread that wakes at each
 * whole minute, scans the recipe files and starts at most one run per recipe, each on its own
 * detached thread, saving the checked minute after each scan. mu_ guards the run count and the set
 * of warned schedules; Stop ends the loop and then waits for every run thread to finish.
 */
#include "cron/daemon.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cron/schedule.h"
#include "recipes/korvos.h"
#include "recipes/runlog.h"
#include "schema/workflow.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/app_settings.h"

namespace korvo::cron {
namespace {

using std::chrono::minutes;

constexpr auto kScheduleRunLimit = std::chrono::hours(1);
// Missed minutes are looked for this far back at most: a machine off for a season gets one
// look at its last month, not a walk over every minute since.
constexpr auto kMissedLookBack = std::chrono::days(31);
// A recipe scheduled every minute and missed for a month lists this many times; the count says
// the rest.
constexpr std::size_t kMissedListed = 50;

std::string lastCheckPath(const std::string& configured) {
  // "-" turns saving off; an empty setting uses the app settings folder, and having no folder also
  // means no saving.
  if (configured == "-") return "";
  if (!configured.empty()) return configured;
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty()) return "";
  return sysutil::FromPath(sysutil::ToPath(dir) / "schedule_last_check");
}

std::optional<TimePoint> readLastCheck(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = sysutil::ReadWhole(path, 64, /*no_follow=*/true);
  if (!text) return std::nullopt;
  std::int64_t secs = 0;
  const std::string_view s = base::TrimSpace(*text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  // A value followed by other text, or one out of range, counts as no previous check.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return TimePoint(std::chrono::seconds(secs));
}

void writeLastCheck(const std::string& path, TimePoint tick) {
  if (path.empty()) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch());
  (void)sysutil::MakeDirsWithMode(sysutil::FromPath(sysutil::ToPath(path).parent_path()), 0700);
  (void)sysutil::ReplaceFileAtomic(path, std::to_string(secs.count()) + "\n", 0600);
}

}  // namespace

TimePoint WholeMinute(TimePoint t) { return std::chrono::floor<minutes>(t); }

// Every task whose id is step_id gets the trigger "manual". The input comes back unchanged when it
// is not a JSON object, and member order is kept on writing.
std::string startedNow(std::string_view recipe, std::string_view step_id) {
  auto doc = base::ParseOrderedJSON(recipe);
  if (!doc || !doc->is_object()) return std::string(recipe);
  auto tasks = doc->find("tasks");
  if (tasks != doc->end() && tasks->is_array()) {
    for (auto& t : *tasks) {
      if (!t.is_object()) continue;
      auto id = t.find("id");
      if (id != t.end() && id->is_string() && id->get<std::string>() == step_id) {
        t["trigger"] = "manual";
      }
    }
  }
  return base::WriteJSON(*doc, {.escape_html = false});
}

Daemon::Daemon(DaemonOptions options) : opt_(std::move(options)), root_(Context().WithCancel()) {
  if (!opt_.clock) opt_.clock = std::make_shared<SystemClock>();
}

Daemon::~Daemon() { Stop(); }

void Daemon::Start() {
  if (started_.exchange(true)) return;
  const std::string state = lastCheckPath(opt_.last_check_file);
  const TimePoint now = WholeMinute(opt_.clock->Now());
  if (auto last = readLastCheck(state); last && *last < now) {
    // Only a last check before the current minute counts, and the look back is clamped: a check 90
    // days old starts the search 31 days back.
    recordMissedSince(std::max(*last, now - kMissedLookBack), now);
  }
  // Saved before the loop begins, so a restart straight after Start does not list these minutes
  // again.
  writeLastCheck(state, now);
  // Taken here, not on the loop's thread, so time moved right after Start counts.
  const TimePoint first_tick = now + minutes(1);
  loop_thread_ = std::thread([this, first_tick] {
    // An exception escaping a thread's function would end the program, so it is logged here and
    // only the loop ends.
    try {
      loop(first_tick);
    } catch (const std::exception& e) {
      base::Logf("[cron] the schedule runner stopped: %v", e.what());
    } catch (...) {
      base::Log("[cron] the schedule runner stopped after an unknown fault");
    }
  });
}

void Daemon::Stop() {
  // Stopping the wakeup makes the loop's WaitUntil return false; root_ is the context that each
  // run's context is made from.
  wake_.Stop();
  root_.Cancel("the schedule runner is stopping");
  if (loop_thread_.joinable()) loop_thread_.join();
  std::unique_lock lock(mu_);
  runs_done_.wait(lock, [&] { return runs_ == 0; });
}

void Daemon::loop(TimePoint next) {
  const std::string state = lastCheckPath(opt_.last_check_file);
  // After each check the next minute is worked out from the current time, so minutes lost to a
  // long check or a clock set forward are skipped, not replayed. A check ending at 08:02:10 next
  // waits for 08:03.
  for (;; next = WholeMinute(opt_.clock->Now()) + minutes(1)) {
    while (opt_.clock->Now() < next) {
      // WaitUntil also returns true on a poke before the deadline, hence the surrounding loop.
      if (!opt_.clock->WaitUntil(next, wake_)) return;
    }
    const TimePoint tick = WholeMinute(opt_.clock->Now());
    checkAndRun(tick);
    writeLastCheck(state, tick);
  }
}

int Daemon::checkAndRun(TimePoint tick) {
  int started = 0;
  for (const recipes::RecipeFile& f : recipes::EnumerateRecipeFiles(opt_.recipes_dir)) {
    if (maybeRun(f.path, f.bytes, tick)) ++started;
  }
  return started;
}

bool Daemon::maybeRun(const std::string& path, const std::string& bytes, TimePoint tick) {
  auto wf = schema::ParseWorkflow(bytes);
  if (!wf) return false;
  for (const schema::Task& t : wf->tasks) {
    auto expr = recipes::ScheduleExpression(t.trigger);
    if (!expr) continue;
    if (std::string problem = CronProblem(*expr); !problem.empty()) {
      // Said once per recipe and schedule, not at every minute.
      std::lock_guard lock(mu_);
      // The key joins path and expression with a newline. The problem is logged only the first
      // time, and the schedule is still matched below.
      if (warned_.insert(path + "\n" + *expr).second) {
        base::Logf("[cron] %q: %s", wf->workflow_id, problem);
      }
    }
    if (!matchesCron(*expr, tick)) continue;
    base::Logf("[cron] %q triggered by schedule %q", wf->workflow_id, *expr);
    startRun(wf->workflow_id, startedNow(bytes, t.id));
    // The first matching task starts the run; the recipe's other tasks are not looked at in this
    // minute.
    return true;
  }
  return false;
}

void Daemon::startRun(std::string workflow_id, std::string recipe) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread exists, so Stop cannot see zero while a run is being started.
    ++runs_;
  }
  std::thread([this, id = std::move(workflow_id), recipe = std::move(recipe)] {
    try {
      const Context ctx = root_.WithTimeout(kScheduleRunLimit);
      if (Status st = opt_.run(ctx, recipe, {}); !st) base::Logf("[cron] %q: %v", id, st.error());
    } catch (const std::exception& e) {
      base::Logf("[cron] %q: %v", id, e.what());
    } catch (...) {
      base::Logf("[cron] %q: the run stopped after an unknown fault", id);
    }
    std::lock_guard lock(mu_);
    // Decremented under mu_; the last run to finish wakes Stop.
    if (--runs_ == 0) runs_done_.notify_all();
  }).detach();
}

int Daemon::recordMissedSince(TimePoint since, TimePoint until) {
  int recorded = 0;
  for (const recipes::RecipeFile& f : recipes::EnumerateRecipeFiles(opt_.recipes_dir)) {
    auto wf = schema::ParseWorkflow(f.bytes);
    if (!wf) continue;
    std::vector<std::string> exprs;
    for (const schema::Task& t : wf->tasks) {
      if (auto e = recipes::ScheduleExpression(t.trigger); e && CronProblem(*e).empty()) {
        exprs.push_back(*e);
      }
    }
    if (exprs.empty()) continue;
    std::vector<std::string> listed;
    std::size_t count = 0;
    // Starts at the minute after since, because that minute was already checked, and includes
    // until. An every-minute schedule over 31 days counts 44640 minutes and lists kMissedListed of
    // them.
    for (TimePoint m = WholeMinute(since) + minutes(1); m <= until; m += minutes(1)) {
      const std::tm local = base::LocalTime(m);
      bool hit = false;
      for (const std::string& e : exprs) hit = hit || matchesCron(e, local);
      if (!hit) continue;
      ++count;
      if (listed.size() < kMissedListed) listed.push_back(base::RFC3339Local(m));
    }
    if (count == 0) continue;
    base::Logf("[cron] %q was not run at %d scheduled minute(s) while the program was closed",
               wf->workflow_id, count);
    recipes::recordMissed(wf->workflow_id, wf->description, listed, count);
    ++recorded;
  }
  return recorded;
}

}  // namespace korvo::cron
