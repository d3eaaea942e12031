// The runner: reading with repairs, healing, validation, and the walk over the steps.
#include "runtime/runner.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "runtime/condition.h"
#include "runtime/context.h"
#include "runtime/repairlog.h"
#include "schema/repair_backslashes.h"
#include "schema/repair_json.h"
#include "sysutil/filetime.h"

namespace korvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// The most extra attempts a step gets, whatever its recipe asks for.
constexpr int kMaxRetries = 10;

// Truncates toward zero, so 1.9 ms reports as 1; this is the form written into duration_ms.
std::int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Keeps the fraction for log lines, where "%.0f" rounds instead, so the same 1.9 ms logs as 2.
double fractionalMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The first n bytes and "…" when the text is longer; never splits a character.
std::string cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(base::CutUTF8(s, n)) + "…";
}

// Linear scan on every step visit; when ids repeat, the first task with that id wins. A nullptr
// makes RunWithProgress abort the run with a "not found" error.
const schema::Task* findTask(const schema::Workflow& wf, std::string_view id) {
  for (const schema::Task& t : wf.tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Returns "" when meta is not an object, lacks the key, or holds a non-text value there, so a
// numeric "warning" is dropped.
std::string metaText(const nlohmann::json& meta, const char* key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void writeStrings(base::JSONWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

// task_id, success and duration_ms are always written; every other member appears only when
// non-empty or true, so a reader must take a missing member as empty or false.
void WriteTaskResult(base::JSONWriter& w, const TaskResult& t) {
  w.BeginObject();
  w.Key("task_id");
  w.String(t.task_id);
  w.Key("success");
  w.Bool(t.success);
  if (!t.data.empty()) {
    w.Key("data");
    w.String(t.data.str());
  }
  if (!t.error.empty()) {
    w.Key("error");
    w.String(t.error);
  }
  w.Key("duration_ms");
  w.Int(t.duration_ms);
  if (!t.skip_reason.empty()) {
    w.Key("skip_reason");
    w.String(t.skip_reason);
  }
  if (!t.warning.empty()) {
    w.Key("warning");
    w.String(t.warning);
  }
  if (!t.unresolved.empty()) {
    w.Key("unresolved");
    writeStrings(w, t.unresolved);
  }
  if (!t.allow_folder.empty()) {
    w.Key("allow_folder");
    w.String(t.allow_folder);
  }
  if (t.handled) {
    w.Key("handled");
    w.Bool(true);
  }
  w.EndObject();
}

namespace {

// A run that recorded no step, such as one rejected by Validate, writes "tasks" as null rather
// than an empty array; the nanosecond duration is never written.
void writeRunResult(base::JSONWriter& w, const RunResult& r) {
  w.BeginObject();
  w.Key("workflow_id");
  w.String(r.workflow_id);
  w.Key("success");
  w.Bool(r.success);
  w.Key("tasks");
  if (r.tasks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const TaskResult& t : r.tasks) WriteTaskResult(w, t);
    w.EndArray();
  }
  if (!r.error.empty()) {
    w.Key("error");
    w.String(r.error);
  }
  if (!r.repaired.empty()) {
    w.Key("repaired");
    writeStrings(w, r.repaired);
  }
  w.Key("duration_ms");
  w.Int(r.duration_ms);
  w.EndObject();
}

}  // namespace

std::string WriteRunResult(const RunResult& r, int indent) {
  base::JSONWriter w({.indent = indent});
  writeRunResult(w, r);
  return w.Take();
}

// The text has already gone through sink piece by piece, so the string Take returns is dropped.
void WriteRunResult(const RunResult& r, int indent,
                    const std::function<void(std::string_view)>& sink) {
  base::JSONWriter w({.indent = indent}, sink);
  writeRunResult(w, r);
  (void)w.Take();
}

// The lambda captures runner by reference. A recipe that cannot be read gives success false with
// the error and no result JSON; any run that starts, even a failed one, returns its compact result
// JSON.
handlers::RecipeExecutor MakeRecipeExecutor(const Runner& runner) {
  return [&runner](const Context& ctx, std::string_view recipe,
                   const handlers::RunInputs& inputs) -> handlers::RecipeRun {
    auto r = runner.RunJSON(ctx, recipe, inputs);
    if (!r) return {.success = false, .error = r.error()};
    return {.success = r->success, .result_json = WriteRunResult(*r)};
  };
}

// run_if is checked first, and a condition that cannot be evaluated skips the step instead of
// failing it. The trigger is then trimmed and lowercased, so " Manual " runs, while
// "schedule:daily" or "webhook" is skipped with a reason.
SkipDecision shouldSkip(pipelineContext& pc, const schema::Task& task) {
  if (!task.run_if.empty()) {
    auto ok = EvaluateCondition(task.run_if, pc);
    if (!ok) return {true, base::Sprintf("condition evaluation error: %v", ok.error())};
    if (!*ok) return {true, base::Sprintf("condition %q evaluated to false", task.run_if)};
  }
  const std::string trigger = base::ToLower(base::TrimSpace(task.trigger));
  if (trigger.empty() || trigger == "manual" || trigger == "event:always" ||
      trigger.starts_with("after:") || trigger.starts_with("event:")) {
    return {};
  }
  return {true,
          base::Sprintf("trigger %q requires external invocation (schedule/webhook)", trigger)};
}

// status and success are always set under the id, error only when non-empty. Under a store_as name
// every entry and the previous output are set even for an empty answer; the id and id.data entries
// need a non-empty answer. So a nameless step with an empty answer leaves the previous output from
// an earlier step.
void applyOutput(pipelineContext& pc, bool success, const SharedText& answer,
                 const std::string& error, const schema::Task& task) {
  const std::string& data = answer.str();
  const std::string& id = task.id;
  const std::string& name = task.output.store_as;
  const char* status = success ? "success" : "failed";
  const char* flag = success ? "true" : "false";
  pc.set(id + ".status", status);
  pc.set(id + ".success", flag);
  if (!error.empty()) pc.set(id + ".error", error);
  // The result's copy of the answer serves every name it is known by.
  const std::shared_ptr<const std::string> shared = answer.shared();
  if (!name.empty()) {
    pc.set(name, shared);
    pc.set(name + ".status", status);
    pc.set(name + ".success", flag);
    pc.set(name + ".data", shared);
    pc.setPrevOutput(shared);
  }
  if (!data.empty()) {
    pc.set(id, shared);
    pc.set(id + ".data", shared);
    if (name.empty()) pc.setPrevOutput(shared);
    // The logged answer is cut to 200 bytes.
    if (task.output.log) base::Logf("korvo/output[%s]: %s", id, cut(data, 200));
  }
}

std::expected<RunResult, std::string> Runner::RunJSON(const Context& ctx, std::string_view data,
                                                      const handlers::RunInputs& inputs,
                                                      const ProgressFunc& progress) const {
  // The truncation repair works on the original bytes, not on the backslash-repaired text, and a
  // failure reports only the first parse error, never the repairs' own errors.
  auto wf = schema::ParseWorkflow(data);
  if (!wf) {
    const std::string first_error = wf.error();
    std::string fixed = schema::RepairBackslashes(data);
    // Starting as an error lets an empty backslash repair fall through to the truncation repair.
    std::expected<schema::Workflow, std::string> repaired = std::unexpected("");
    if (!fixed.empty()) repaired = schema::ParseWorkflow(fixed);
    if (repaired) {
      repaired->Healed.push_back(
          "read single backslashes in Windows paths as path separators (write C:\\\\Dev or C:/Dev to be safe)");
    } else {
      std::string closed = schema::RepairTruncatedJSON(data);
      // Parsing again is skipped when the repair changed nothing, since it would fail the same
      // way.
      if (!closed.empty() && closed != data) repaired = schema::ParseWorkflow(closed);
      if (!repaired) return std::unexpected("korvo/runner: parse workflow: " + first_error);
      repaired->Healed.push_back("repaired small JSON syntax error before running");
    }
    // The heal note pushed above ends up in RunResult.repaired.
    wf = std::move(repaired);
  }
  return RunWithProgress(ctx, progress, std::move(*wf), inputs);
}

RunResult Runner::RunWithProgress(const Context& outer, const ProgressFunc& progress,
                                  schema::Workflow wf, const handlers::RunInputs& inputs) const {
  const auto start = Clock::now();
  // Nested runs keep the outermost run's start, so their steps can tell older files from new.
  const Context ctx = outer.RunStarted() ? outer : outer.WithRunStarted(sysutil::FileClockNow());
  // ItemsGiven is set before Heal and Validate are called on wf.
  for (const auto& input : inputs) {
    if (input.first == "item") wf.ItemsGiven = true;
  }
  if (!wf.tasks.empty()) {
    for (std::string& note : wf.Heal()) wf.Healed.push_back(std::move(note));
  }
  RunResult result{.workflow_id = wf.workflow_id, .repaired = wf.Healed};
  bool ended_early = false;

  // Stamps the duration and forces success to false when the run ended early; returns a copy of
  // result.
  auto finish = [&] {
    result.duration = Clock::now() - start;
    result.duration_ms = wholeMillis(result.duration);
    if (ended_early) result.success = false;
    return result;
  };

  // The repairs are logged together with the validation error; such a result carries no steps.
  if (Status st = wf.Validate(); !st) {
    LogRepairs(wf.workflow_id, wf.Healed, st.error());
    result.error = st.error();
    ended_early = true;
    return finish();
  }
  if (!wf.Healed.empty()) LogRepairs(wf.workflow_id, wf.Healed, "");

  // The variables exist only after validation; inputs are set before the first step sees them.
  pipelineContext pc(store_);
  for (const auto& [name, value] : inputs) pc.set(name, value);
  if (progress.item) pc.setItemProgress(progress.item);
  const std::string& wid = wf.workflow_id;
  const std::string first_id = wf.tasks.front().id;
  std::string current = first_id;

  // Every loop entry counts, skipped steps included, so the visit after kMaxStepVisits aborts the
  // run.
  std::size_t visits = 0;
  while (!current.empty()) {
    if (++visits > kMaxStepVisits) {
      result.error = base::Sprintf(
          "workflow aborted: the recipe visited %d steps without reaching its end; its next links lead around in a circle. Give the loop a way out (a run_if or an on_success step that ends it)",
          kMaxStepVisits);
      base::Logf("korvo[%s]: %s", wf.workflow_id, result.error);
      ended_early = true;
      break;
    }
    // Cancellation is checked before each step, not during one.
    if (ctx.Cancelled()) {
      result.error = "workflow cancelled: " + ctx.Reason();
      ended_early = true;
      break;
    }
    const schema::Task* found = findTask(wf, current);
    if (found == nullptr) {
      result.error = base::Sprintf("korvo/schema: task %q not found in workflow %q", current, wid);
      ended_early = true;
      break;
    }
    const schema::Task& task = *found;

    SkipDecision skip;
    // The first step with no run_if always runs and ignores its trigger, even when a loop brings
    // the run back to it; a first step with trigger "schedule:daily" still runs.
    if (!(task.id == first_id && task.run_if.empty())) skip = shouldSkip(pc, task);
    if (skip.skip) {
      // Warnings and unresolved names gathered while evaluating run_if are drained so they do not
      // land in the next step's result. A skipped step counts as a success but never reaches
      // applyOutput, so it sets no variables.
      pc.takeUnresolved();
      pc.takeWarnings();
      base::Logf("korvo[%s]: skip task %q — %s", wid, task.id, skip.reason);
      result.tasks.push_back({.task_id = task.id, .success = true, .skip_reason = skip.reason});
      if (progress.step) progress.step(result.tasks.back());
      if (!task.next) break;
      current = !task.next->Always.empty() ? task.next->Always : task.next->OnSuccess;
      continue;
    }

    schema::Task ready = task;
    // The target is filled once, so every retry uses the same filled text.
    ready.target = pc.Resolve(task.target);
    ready.target_as_written = task.target;
    base::Logf("korvo[%s]: executing task %q (action=%s target=%s)", wid, task.id, task.action_type,
               cut(ready.target, 60));

    // An AI-written "retries": 1000 would keep a failing step waiting for days (the pauses grow
    // by half a second each time), so the count is capped.
    const int retries = std::clamp(task.retries, 0, kMaxRetries);
    std::string retry_note;
    if (task.retries > kMaxRetries) {
      retry_note = base::Sprintf("retries %d counts as %d: a step is tried again at most %d times",
                                 task.retries, kMaxRetries, kMaxRetries);
      base::Logf("korvo[%s]: task %q WARNING: %s", wid, task.id, retry_note);
    }
    handlers::Output out;
    std::chrono::nanoseconds last_duration{0};
    // The step is tried retries+1 times; the pause before attempt n is n × 500 ms, so ten retries
    // wait 27.5 s in all. A cancelled wait replaces the last outcome with a failure.
    for (int attempt = 0; attempt <= retries; ++attempt) {
      if (attempt > 0) {
        const int wait_ms = attempt * 500;
        base::Logf("korvo[%s]: task %q failed, retrying (attempt %d/%d) in %dms...", wid, task.id,
                   attempt, retries, wait_ms);
        if (!ctx.WaitFor(std::chrono::milliseconds(wait_ms))) {
          out = {.Success = false, .Error = "task cancelled: " + ctx.Reason()};
          break;
        }
      }
      const auto attempt_start = Clock::now();
      out = registry_->Dispatch(ctx, pc, ready);
      // duration_ms reports only the last attempt, not the earlier tries or the pauses.
      last_duration = Clock::now() - attempt_start;
      if (out.Success) break;
    }

    TaskResult tr{.task_id = task.id,
                  .success = out.Success,
                  .data = std::move(out.Data),
                  .error = out.Error,
                  .duration_ms = wholeMillis(last_duration)};
    // A handler's own warning wins over the context's warnings, which are still drained either
    // way; the retry note is appended to whichever one applies.
    tr.warning = metaText(out.Meta, "warning");
    std::vector<std::string> warnings = pc.takeWarnings();
    if (tr.warning.empty() && !warnings.empty()) tr.warning = base::Join(warnings, "; ");
    if (!retry_note.empty()) {
      tr.warning = tr.warning.empty() ? retry_note : tr.warning + "; " + retry_note;
    }
    if (!out.Success) tr.allow_folder = metaText(out.Meta, "allow_folder");

    // Unresolved names replace any warning set above, including the retry note: names a and b read
    // "{{a}}, {{b}}". With strict_templates the step fails even though its handler already ran and
    // succeeded.
    std::vector<std::string> unresolved = pc.takeUnresolved();
    if (!unresolved.empty()) {
      tr.warning = base::Sprintf("unresolved template variables written literally: {{%s}}",
                                 base::Join(unresolved, "}}, {{"));
      tr.unresolved = std::move(unresolved);
      base::Logf("korvo[%s]: task %q WARNING: %s", wid, task.id, tr.warning);
      if (wf.strict_templates) {
        tr.success = false;
        tr.error = tr.warning;
      }
    }

    // A step's answer may be large: the result and the placeholders share one copy.
    result.tasks.push_back(std::move(tr));
    // done stays valid because nothing more is pushed to result.tasks until the next visit.
    const TaskResult& done = result.tasks.back();
    if (progress.step) progress.step(done);
    if (done.success) {
      base::Logf("korvo[%s]: task %q ok (%.0fms)", wid, task.id, fractionalMillis(last_duration));
    } else {
      base::Logf("korvo[%s]: task %q FAILED: %s", wid, task.id, cut(done.error, 120));
    }

    // Runs after progress has seen the step; the SharedText passes the same copy of the answer to
    // the variables.
    applyOutput(pc, done.success, done.data, done.error, task);

    // A failure with an on_failure route is marked handled, so it does not spoil the run's final
    // success; without one the run aborts.
    if (!done.success) {
      if (!task.next || task.next->OnFailure.empty()) {
        result.error = base::Sprintf("workflow aborted: task %q failed: %s", task.id, done.error);
        ended_early = true;
        break;
      }
      result.tasks.back().handled = true;
    }

    // Always overrides the outcome; an empty route target ends the loop at the while test.
    if (!task.next) break;
    if (!task.next->Always.empty()) {
      current = task.next->Always;
    } else {
      current = done.success ? task.next->OnSuccess : task.next->OnFailure;
    }
  }

  if (!ended_early) {
    result.success = true;
    for (const TaskResult& t : result.tasks) {
      // Each step must have succeeded, been handled, or been skipped for the run to count as
      // successful.
      if (!t.success && !t.handled && t.skip_reason.empty()) result.success = false;
    }
    const auto elapsed = Clock::now() - start;
    base::Logf("korvo[%s]: workflow %s in %.0fms (%d tasks)", wid,
               result.success ? "complete" : "failed", fractionalMillis(elapsed),
               result.tasks.size());
  }
  return finish();
}

}  // namespace korvo::runtime
