// The MCP server's runs and their table.
#include "mcp/mcp_runs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "handlers/checkpoint/events.h"
#include "recipes/runlog.h"

namespace korvo::mcp {
namespace {

// What the person must do, from a "waiting" event's message: without the "HUMAN WAIT:" label and
// without the advice meant for AI clients that a checkpoint adds at its end.
std::string waitText(std::string_view message) {
  if (message.starts_with("HUMAN WAIT:")) message.remove_prefix(11);
  std::string text(base::TrimSpace(message));
  if (std::size_t cut = text.find(" — AI clients"); cut != std::string::npos && cut > 0) {
    text.resize(cut);
  }
  return text;
}

}  // namespace

// The table's data lives in a block the runs' tasks share, so a table may go away while one of
// its runs is still under way.
struct RunTable::State {
  std::mutex mu;
  std::condition_variable done_cv;
  std::uint64_t counter = 0;
  std::map<std::string, std::shared_ptr<mcpRun>, std::less<>> runs;
};

RunTable::RunTable() : s_(std::make_shared<State>()) {}

RunTable::Started RunTable::runOrPause(std::shared_ptr<const runtime::Runner> runner,
                                       std::string name, std::string recipe_json,
                                       CompletionFunc completion) {
  auto run = std::make_shared<mcpRun>();
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->counter;
    run->id = "run" + std::to_string(s_->counter);
    run->name = std::move(name);
    run->started = std::chrono::steady_clock::now();
    s_->runs[run->id] = run;
  }
  // Subscribed before the run starts, so its first "waiting" cannot be missed.
  handlers::CheckpointSubscription subscription;
  const std::shared_ptr<handlers::CheckpointQueue>& queue = subscription.queue();

  // The run's own limit: the caller's request may end long before a paused run does.
  const Context ctx = Context().WithTimeout(kRunLimit).WithRunID(run->id);
  std::thread([state = s_, run, queue, runner = std::move(runner), recipe = std::move(recipe_json),
               completion = std::move(completion), ctx] {
    mcpRun finished;
    try {
      auto result = runner->RunJSON(ctx, recipe);
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (result) {
          run->result = std::move(*result);
        } else {
          run->error = result.error();
        }
        finished = *run;
      }
      if (completion) completion(finished);
    } catch (const std::exception& e) {
      base::Log(std::string("korvo/mcp: run ended with an exception: ") + e.what());
      std::lock_guard<std::mutex> lock(state->mu);
      if (!run->result) run->error = std::string("korvo/mcp: ") + e.what();
    } catch (...) {
      base::Log("korvo/mcp: run ended with an unknown exception");
      std::lock_guard<std::mutex> lock(state->mu);
      if (!run->result) run->error = "korvo/mcp: the run ended with an unknown fault";
    }
    {
      std::lock_guard<std::mutex> lock(state->mu);
      run->done = true;
      state->done_cv.notify_all();
    }
    queue->Wake();
  }).detach();

  // A guard only: the run's own limit ends it well before this.
  const auto give_up = std::chrono::steady_clock::now() + kRunLimit + std::chrono::minutes(5);
  for (;;) {
    std::optional<handlers::CheckpointEvent> event = queue->Next(give_up);
    if (event) {
      if (event->type != "waiting" || event->run_id != run->id) continue;
      std::lock_guard<std::mutex> lock(s_->mu);
      run->waitFor = waitText(event->message);
      run->step = event->task_id;
      return {run, true};
    }
    std::lock_guard<std::mutex> lock(s_->mu);
    if (run->done || std::chrono::steady_clock::now() >= give_up) return {run, false};
  }
}

std::optional<mcpRun> RunTable::Snapshot(std::string_view run_id) {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->runs.find(run_id);
  if (it == s_->runs.end()) return std::nullopt;
  return *it->second;
}

bool RunTable::WaitDone(std::string_view run_id, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(s_->mu);
  auto it = s_->runs.find(run_id);
  if (it == s_->runs.end()) return false;
  std::shared_ptr<mcpRun> run = it->second;
  return s_->done_cv.wait_for(lock, limit, [&] { return run->done; });
}

std::pair<std::string, bool> RunTable::recipeStatus(std::string_view run_id) {
  std::optional<mcpRun> run = Snapshot(run_id);
  if (!run) return {base::Sprintf("No run called %q in this session.", run_id), true};
  if (run->done) {
    if (!run->result) return {base::Sprintf("%s could not run: %v", run->name, run->error), true};
    return {runSummary(*run), !run->result->success};
  }
  const auto since =
      std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - run->started);
  if (!run->step.empty()) {
    const std::vector<std::string> pending = handlers::ListPendingCheckpoints();
    if (std::find(pending.begin(), pending.end(), run->step) != pending.end()) {
      return {
          base::Sprintf("Still waiting for the person at step %q (%s). What they need to do: %s",
                        run->step, base::FormatDuration(since), run->waitFor),
          false};
    }
  }
  return {base::Sprintf("Still running (%s so far).", base::FormatDuration(since)), false};
}

RunTable& Runs() {
  static RunTable* table = new RunTable();  // runs may still be under way as the process ends
  return *table;
}

std::string pausedReply(const mcpRun& run) {
  return base::Sprintf(
      "PAUSED, waiting for the person (run id %s, step %q). What they need to do: %s\nTell them, in plain words. They finish it in the browser window, then click Done in Quen Engine; the recipe then carries on by itself. You can keep talking with them meanwhile. Do NOT run the recipe again. To see how it went, call recipe_status with run_id %q.",
      run.id, run.step, run.waitFor, run.id);
}

std::string runSummary(const mcpRun& run) {
  if (!run.result) return base::Sprintf("%s could not run: %v", run.name, run.error);
  const runtime::RunResult& r = *run.result;
  return recipes::quietSummary(run.name, r.success, r.tasks, r.error, r.repaired, r.duration_ms);
}

}  // namespace korvo::mcp
