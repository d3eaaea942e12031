/*
 * Watches the drop folders named by the folder trigger of each saved recipe's first step, and runs
 * that recipe once for each settled file, then moves the file to Done, Skipped or Needs a look
 * inside its folder. A loop thread scans on a timer and is woken early by folder events, settle
 * times and ending runs. scan reads the recipes, handleFolder claims eligible files and starts
 * each on a detached thread, and fileRun runs the recipe and files the file away. Maps under mu_
 * track busy files, per-folder run counts, retry times and files whose move failed. Stop waits for
 * every detached run.
 */
#include "cron/watcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>

#include "base/file_match.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "cron/daemon.h"
#include "recipes/korvos.h"
#include "schema/workflow.h"
#include "sysutil/files.h"
#include "sysutil/filetime.h"
#include "sysutil/folder_events.h"
#include "sysutil/fspath.h"

namespace korvo::cron {
namespace {

// Each file's run gets a context that times out after this long.
constexpr auto kFileRunLimit = std::chrono::minutes(30);
// Retry delays after temporary errors double from one minute and stop growing at this cap.
constexpr auto kMaxDelay = std::chrono::minutes(30);
// A folder holding this many copies of one name is not worth counting further.
constexpr int kMaxCopyNumber = 100000;

// Lowercase phrases searched for in an error's lowercased text; any hit makes the error temporary,
// so the file is tried again later instead of being moved.
constexpr std::array<std::string_view, 28> kTemporaryWords = {"timeout",
                                                              "timed out",
                                                              "deadline exceeded",
                                                              "i/o timeout",
                                                              "connection refused",
                                                              "actively refused",
                                                              "connection reset",
                                                              "no connection could be made",
                                                              "temporarily",
                                                              "temporary",
                                                              "try again",
                                                              "resource busy",
                                                              "server busy",
                                                              "too many requests",
                                                              "http 429",
                                                              "http 502",
                                                              "http 503",
                                                              "http 504",
                                                              "status 429",
                                                              "status 502",
                                                              "status 503",
                                                              "status 504",
                                                              "being used by another process",
                                                              "locked",
                                                              "no inference engine configured",
                                                              "no local ai",
                                                              "not running",
                                                              "set to an online model right now"};

// Nanoseconds since the clock's epoch: the form in which a stuck file's change time is stored and
// compared.
std::int64_t nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool IsTemporary(std::string_view message) {
  const std::string lower = base::ToLower(message);
  for (std::string_view w : kTemporaryWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Names are compared in lower case: hidden and lock-style names (leading "." or "~$"),
// desktop.ini, thumbs.db and names ending like partial downloads are never started.
bool skipFile(std::string_view name) {
  const std::string n = base::ToLower(name);
  if (n.starts_with("~$") || n.starts_with(".")) return true;
  if (n == "desktop.ini" || n == "thumbs.db") return true;
  for (std::string_view end : {".tmp", ".crdownload", ".part", ".partial", ".download"}) {
    if (n.ends_with(end)) return true;
  }
  return false;
}

// Patterns are comma separated. One without *, ? or [ is taken as an extension, so "pdf" and
// ".PDF" both match "Report.pdf"; the others go to FileMatcher against the lowercased name, and
// one that cannot be built is passed over. Blank patterns match every file.
bool MatchesFile(std::string_view name, std::string_view patterns) {
  if (base::TrimSpace(patterns).empty()) return true;
  const std::string lower = base::ToLower(name);
  for (const std::string& raw : base::Split(patterns, ",")) {
    std::string item = base::ToLower(base::TrimSpace(raw));
    if (item.empty()) continue;
    if (item.find_first_of("*?[") == std::string::npos) {
      if (!item.starts_with(".")) item.insert(0, ".");
      if (lower.ends_with(item)) return true;
      continue;
    }
    auto matcher = base::FileMatcher::New(item);
    if (matcher && matcher->Matches(lower)) return true;
  }
  return false;
}

// Moves without replacing: tries the plain name, then "stem (2).ext", "stem (3).ext" and so on, so
// a.pdf is followed by a (2).pdf. The extension starts at the last dot, so "x.tar.gz" becomes
// "x.tar (2).gz".
Status moveInto(const std::string& file, const std::string& folder) {
  if (Status st = sysutil::MakeDirsWithMode(folder, 0755); !st) return st;
  const std::string base = sysutil::FromPath(sysutil::ToPath(file).filename());
  const std::size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  for (int n = 1; n <= kMaxCopyNumber; ++n) {
    const std::string name = n == 1 ? base : base::Sprintf("%s (%d)%s", stem, n, ext);
    std::string err;
    switch (sysutil::MoveNoReplace(file, sysutil::JoinPath(folder, name), &err)) {
      case sysutil::MoveResult::kMoved:
        return {};
      case sysutil::MoveResult::kExists:
        continue;
      case sysutil::MoveResult::kFailed:
        // Any other move error ends the attempt at once with its text.
        return std::unexpected(err);
    }
  }
  return std::unexpected(
      base::Sprintf("%q holds %d files named like %q already", folder, kMaxCopyNumber, base));
}

// root_ is a cancellable context from which every file run derives, so one Cancel in Stop reaches
// them all.
Watcher::Watcher(WatcherOptions options) : opt_(std::move(options)), root_(Context().WithCancel()) {
  if (!opt_.clock) opt_.clock = std::make_shared<SystemClock>();
}

Watcher::~Watcher() { Stop(); }

void Watcher::Start() {
  // The exchange lets only the first call start anything.
  if (started_.exchange(true)) return;
  if (opt_.folder_events) {
    events_ = std::make_unique<sysutil::FolderEvents>();
    // Without folder events the loop wakes only at timed scans, settle times and run ends.
    if (events_->Available()) {
      // Watch the drop folders at once, so a file dropped before the first scan wakes it.
      for (const recipes::RecipeFile& f : recipes::EnumerateRecipeFiles(opt_.recipes_dir)) {
        auto wf = schema::ParseWorkflow(f.bytes);
        if (!wf || wf->tasks.empty()) continue;
        if (auto trig = recipes::FolderTrigger(wf->tasks.front().trigger)) {
          events_->Watch(trig->folder);
        }
      }
      // Polls in 250 ms slices, so it sees stopping_ within that time; each event pokes the loop
      // to scan early.
      events_thread_ = std::thread([this] {
        while (!stopping_) {
          if (events_->Wait(std::chrono::milliseconds(250))) wake_.Poke();
        }
      });
    }
  }
  // Taken here, not on the loop's thread, so time moved right after Start counts.
  const TimePoint first_scan = opt_.clock->Now() + opt_.scan_every;
  // Exceptions are caught and logged, since one escaping a std::thread would terminate the whole
  // process.
  loop_thread_ = std::thread([this, first_scan] {
    try {
      loop(first_scan);
    } catch (const std::exception& e) {
      base::Logf("[folder] the folder watcher stopped: %v", e.what());
    } catch (...) {
      base::Log("[folder] the folder watcher stopped after an unknown fault");
    }
  });
}

void Watcher::Stop() {
  // Order matters: stopping_ and wake_.Stop end both threads' waits, and the cancel tells running
  // recipes to end; only then are the threads joined and the detached runs awaited.
  stopping_ = true;
  wake_.Stop();
  root_.Cancel("the folder watcher is stopping");
  if (loop_thread_.joinable()) loop_thread_.join();
  if (events_thread_.joinable()) events_thread_.join();
  std::unique_lock lock(mu_);
  // Detached runs use this object, so Stop returns only after each has called endRun.
  runs_done_.wait(lock, [&] { return runs_ == 0; });
}

int Watcher::Running() {
  std::lock_guard lock(mu_);
  return runs_;
}

void Watcher::loop(TimePoint next_scan) {
  for (;;) {
    TimePoint deadline = next_scan;
    {
      std::lock_guard lock(mu_);
      // The wait ends at the next timed scan or at an earlier settle time recorded by the last
      // scan, whichever comes first.
      if (next_settle_ != TimePoint{} && next_settle_ < deadline) deadline = next_settle_;
    }
    // A false result from the wait ends the loop.
    if (!opt_.clock->WaitUntil(deadline, wake_)) return;
    scan();
    const TimePoint now = opt_.clock->Now();
    // Only a timed scan moves next_scan; with scan_every at 60 s, an event scan at 20 s leaves the
    // next timed scan at 60 s.
    if (now >= next_scan) next_scan = now + opt_.scan_every;
  }
}

int Watcher::scan() {
  {
    std::lock_guard lock(mu_);
    // Cleared first, so the settle deadline is rebuilt from this scan's files only.
    next_settle_ = TimePoint{};
  }
  int started = 0;
  std::vector<std::string> folders;
  for (const recipes::RecipeFile& f : recipes::EnumerateRecipeFiles(opt_.recipes_dir)) {
    if (root_.Cancelled()) break;
    auto wf = schema::ParseWorkflow(f.bytes);
    if (!wf || wf->tasks.empty()) continue;
    auto trig = recipes::FolderTrigger(wf->tasks.front().trigger);
    if (!trig) continue;
    // The collected folders feed KeepOnly, which narrows the watched set to folders of recipes
    // found in this scan.
    folders.push_back(trig->folder);
    if (events_ && events_->Available()) events_->Watch(trig->folder);
    // The first step's id is passed along because that is the step whose trigger is rewritten to
    // manual.
    started +=
        handleFolder(wf->workflow_id, wf->tasks.front().id, trig->folder, f.bytes, trig->patterns);
  }
  if (events_ && events_->Available()) events_->KeepOnly(folders);
  return started;
}

int Watcher::handleFolder(const std::string& workflow_id, const std::string& step_id,
                          const std::string& folder, const std::string& recipe,
                          const std::string& patterns) {
  if (opt_.check) {
    // A folder the check rejects is logged and skipped, again at each scan.
    if (Status st = opt_.check(folder); !st) {
      base::Logf("[folder] %q: %v", workflow_id, st.error());
      return 0;
    }
  }
  auto entries = sysutil::ListFolder(folder);
  // A folder that cannot be listed starts nothing; it is tried again at the next scan.
  if (!entries) return 0;
  const TimePoint now = opt_.clock->Now();
  int started = 0;
  for (const sysutil::FolderEntry& e : *entries) {
    // Cancellation is checked for each entry, so a stop skips the rest of a long listing.
    if (e.kind == sysutil::FileKind::kFolder || root_.Cancelled()) continue;
    if (skipFile(e.name) || !MatchesFile(e.name, patterns)) continue;
    const std::string key = sysutil::JoinPath(folder, e.name);
    if (e.kind != sysutil::FileKind::kRegular) {
      // A pipe would hang the recipe that reads it and a link may lead anywhere: only regular
      // files are started. Said once per name.
      std::lock_guard lock(mu_);
      // Cleared past 10000 names to bound its size, at the cost of logging some names a second
      // time.
      if (noted_.size() > 10000) noted_.clear();
      if (noted_.insert(key).second) {
        base::Logf("[folder] %q: %s is not a regular file, so it is left where it is", workflow_id,
                   e.name);
      }
      continue;
    }
    auto info = sysutil::Stat(key, /*follow_links=*/false);
    auto changed = sysutil::FileChangeTime(key);
    // A stat that does not follow links re-checks that the path is a regular file, and the change
    // time feeds the settle rule.
    if (!info || info->kind != sysutil::FileKind::kRegular || !changed) continue;
    // A file changed within opt_.settle waits; the earliest settle moment becomes the loop's next
    // wake, so a settle of 5 s after a change at 12:00:03 wakes the loop at 12:00:08.
    if (now - *changed < opt_.settle) {
      std::lock_guard lock(mu_);
      const TimePoint settles = *changed + opt_.settle;
      if (next_settle_ == TimePoint{} || settles < next_settle_) next_settle_ = settles;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // break, not continue: once the folder holds max_runs_per_folder runs, no other file in it
      // starts this scan; an ending run pokes the loop to try again.
      if (running_in_[folder] >= opt_.max_runs_per_folder) break;
      if (busy_.contains(key)) continue;
      // A file whose run hit a temporary error waits until its retry time.
      if (auto it = retry_at_.find(key); it != retry_at_.end() && now < it->second) continue;
      if (auto it = stuck_.find(key); it != stuck_.end()) {
        // A file whose move failed stays skipped while its size and change time are unchanged.
        if (it->second.size == info->size && it->second.changed == nanos(*changed)) continue;
        stuck_.erase(it);  // changed since its move failed: a new file as far as we know
      }
      // Claimed under the lock before the thread starts, so a later scan cannot start the same
      // file; endRun undoes all three counts.
      busy_.insert(key);
      ++running_in_[folder];
      ++runs_;
    }
    // A run that ended while this scan went through the listing may have moved the file away
    // after it was looked at above; its move is complete once busy is clear, so a look now is
    // sure. Without it the file would be started a second time.
    if (auto again = sysutil::Stat(key, /*follow_links=*/false);
        !again || again->kind != sysutil::FileKind::kRegular) {
      endRun(key, folder);
      continue;
    }
    base::Logf("[folder] %q: new file %s", workflow_id, e.name);
    // Rewrites the trigger step to manual, so the runner treats it as started by hand.
    std::string rewritten = startedNow(recipe, step_id);
    // Captures copies only, as the arguments do not outlive this call; the thread is detached and
    // counted in runs_ instead of joined.
    std::thread([this, key, workflow_id, name = e.name, folder, rewritten = std::move(rewritten)] {
      try {
        fileRun(key, workflow_id, name, folder, rewritten);
      } catch (const std::exception& ex) {
        base::Logf("[folder] %q: %s: %v", workflow_id, name, ex.what());
      } catch (...) {
        base::Logf("[folder] %q: %s: the run stopped after an unknown fault", workflow_id, name);
      }
      // Files held back by the cap may start now rather than at the next timed scan. Poked
      // before the count drops: once it is 0, Stop may return and the watcher go away.
      wake_.Poke();
      endRun(key, folder);
    }).detach();
    ++started;
  }
  return started;
}

void Watcher::endRun(const std::string& key, const std::string& folder) {
  std::lock_guard lock(mu_);
  busy_.erase(key);
  // Per-folder counts leave the map at zero, so it holds only folders with runs; the last run to
  // end wakes Stop.
  if (--running_in_[folder] <= 0) running_in_.erase(folder);
  if (--runs_ == 0) runs_done_.notify_all();
}

void Watcher::fileRun(const std::string& key, const std::string& workflow_id,
                      const std::string& name, const std::string& folder,
                      const std::string& recipe) {
  // Derived from root_, so both Stop's cancel and the 30-minute limit end the run.
  const Context ctx = root_.WithTimeout(kFileRunLimit);
  // The file's path and name are ready values, never recipe text: a file named
  // "{{env.X}}.txt" keeps its name.
  const Status st = opt_.run(ctx, recipe, {{"item", key}, {"item_name", name}});
  if (root_.Cancelled()) return;  // stopping: the file stays for the next start
  if (!st && IsTemporary(st.error())) {
    std::chrono::minutes delay;
    {
      std::lock_guard lock(mu_);
      // k counts earlier temporary failures of this file: delays run 1, 2, 4, 8 and 16 minutes,
      // then 30 from the sixth failure on.
      const int k = ++attempts_[key] - 1;
      delay = k >= 5
                  ? kMaxDelay
                  : std::min<std::chrono::minutes>(std::chrono::minutes(1) * (1 << k), kMaxDelay);
      // The file stays in place and endRun clears busy_, so the first scan after this time starts
      // it again.
      retry_at_[key] = opt_.clock->Now() + delay;
    }
    base::Logf("[folder] %q: %s will be tried again in %s: %v", workflow_id, name,
               base::FormatDuration(delay), st.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Any other outcome clears the retry state, so a later file with the same path starts again at
    // a one-minute delay.
    retry_at_.erase(key);
    attempts_.erase(key);
  }
  std::string dest = "Done";
  if (!st) {
    const std::string& err = st.error();
    // An error saying the data is already in the spreadsheet still counts as done.
    if (err.find("already in the spreadsheet") != std::string::npos) {
      base::Logf("[folder] %q: %s already in the spreadsheet; moving to %s", workflow_id, name,
                 "Done");
    } else if (err == kFileSkipped || err.find("file skipped:") != std::string::npos) {
      base::Logf("[folder] %q: %s skipped (condition not met); moving to %s", workflow_id, name,
                 "Skipped");
      dest = "Skipped";
    } else {
      base::Logf("[folder] %q: %s: %v", workflow_id, name, err);
      dest = "Needs a look";
    }
  }
  // The destination folders are made inside the drop folder itself.
  if (Status moved = moveInto(key, sysutil::JoinPath(folder, dest)); !moved) {
    base::Logf("[folder] %q: could not move %s: %v", workflow_id, name, moved.error());
    // Not started again until it changes: its run's effects must not repeat at every scan.
    auto info = sysutil::Stat(key, /*follow_links=*/false);
    auto changed = sysutil::FileChangeTime(key);
    // Recorded as stuck only while a regular file is still at the path; its size and change time
    // are what handleFolder compares.
    if (info && changed && info->kind == sysutil::FileKind::kRegular) {
      std::lock_guard lock(mu_);
      stuck_[key] = {.size = info->size, .changed = nanos(*changed)};
    }
  }
}

}  // namespace korvo::cron
