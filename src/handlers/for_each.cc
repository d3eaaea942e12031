// The for_each step, and what it shares with invoke_recipe: reading nested run results.
#include "handlers/for_each.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "handlers/path_failure.h"
#include "handlers/payload.h"
#include "pathguard/pathguard.h"
#include "sysutil/fspath.h"

namespace korvo::handlers {
namespace {

using nlohmann::json;

Output fail(std::string message) { return {.Success = false, .Error = std::move(message)}; }

// The first n bytes, not splitting a character, and "..." when the text is longer.
std::string cutBytes(std::string_view s, std::size_t n) {
  // Cuts to at most n bytes plus "...", so the result can run to n+3 bytes. When s is longer, s[n]
  // exists; if it is a UTF-8 continuation byte (10xxxxxx), n steps back until the cut falls before
  // that character's lead byte. For example, with n = 300 and a two-byte character starting at
  // byte 299, the text keeps bytes 0..298.
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

// A step object without an id gets step_N; a blank trigger becomes manual for the first step and
// after the previous step otherwise, so each file's recipe runs its steps in order.
void fillTriggers(json& steps) {
  // Holds the id of the last object step. Entries that are not objects are passed over and leave
  // it unchanged, so ["x", {}] gives step_2 a manual trigger? No: i is 1 there, so it becomes
  // "after:" with an empty id.
  std::string previous;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    json& step = steps[i];
    if (!step.is_object()) continue;
    auto id = step.find("id");
    // A missing, non-string or empty id is replaced, so the get<std::string>() below always finds
    // a string. Example: [{}, {"id":"x"}, {}] becomes step_1 (manual), x (after:step_1), step_3
    // (after:x).
    if (id == step.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      step["id"] = "step_" + std::to_string(i + 1);
    }
    auto trigger = step.find("trigger");
    const bool blank =
        trigger == step.end() || trigger->is_null() ||
        (trigger->is_string() && base::TrimSpace(trigger->get_ref<const std::string&>()).empty());
    if (blank) step["trigger"] = i == 0 ? std::string("manual") : "after:" + previous;
    previous = step["id"].get<std::string>();
  }
}

// skipped is only ever set on an outcome that is ok.
struct FileOutcome {
  std::string name;
  bool ok = false;
  bool skipped = false;
  std::string error;
};

// Writes the counts and then one object per handled file. The "skipped" and "error" keys appear
// only when they are set.
std::string summary(std::size_t files, int worked, int skipped, int already, int failed,
                    const std::vector<FileOutcome>& results) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("files");
  w.Int(static_cast<std::int64_t>(files));
  w.Key("worked");
  w.Int(worked);
  w.Key("skipped");
  w.Int(skipped);
  w.Key("already_there");
  w.Int(already);
  w.Key("failed");
  w.Int(failed);
  w.Key("results");
  w.BeginArray();
  for (const FileOutcome& r : results) {
    w.BeginObject();
    w.Key("file");
    w.String(r.name);
    w.Key("ok");
    w.Bool(r.ok);
    if (r.skipped) {
      w.Key("skipped");
      w.Bool(true);
    }
    if (!r.error.empty()) {
      w.Key("error");
      w.String(r.error);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace

// Gives the first task whose success is a false boolean and whose error is a non-empty string, as
// "task_id: error" cut to 300 bytes. Failing that, it gives the run's top-level error uncut.
// Failing that, or when the text is not a JSON object, it gives the fixed sentence.
std::string firstFailure(std::string_view result_json) {
  auto parsed = base::ParseJSON(result_json);
  if (!parsed || !parsed->is_object()) return "the steps did not complete";
  if (const json* tasks = base::FindMember(*parsed, "tasks"); tasks && tasks->is_array()) {
    for (const json& t : *tasks) {
      const json* ok = base::FindMember(t, "success");
      const json* err = base::FindMember(t, "error");
      if (!ok || !ok->is_boolean() || ok->get<bool>()) continue;
      if (!err || !err->is_string() || err->get_ref<const std::string&>().empty()) continue;
      const json* id = base::FindMember(t, "task_id");
      const std::string task_id = id && id->is_string() ? id->get<std::string>() : "";
      return cutBytes(task_id + ": " + err->get<std::string>(), 300);
    }
  }
  if (const json* err = base::FindMember(*parsed, "error");
      err && err->is_string() && !err->get_ref<const std::string&>().empty()) {
    return err->get<std::string>();
  }
  return "the steps did not complete";
}

// Only the last task counts. Its skip_reason must hold something besides white space to count as
// skipped.
bool finalStepSkipped(std::string_view result_json) {
  auto parsed = base::ParseJSON(result_json);
  if (!parsed || !parsed->is_object()) return false;
  const json* tasks = base::FindMember(*parsed, "tasks");
  if (!tasks || !tasks->is_array() || tasks->empty()) return false;
  const json* reason = base::FindMember(tasks->back(), "skip_reason");
  return reason && reason->is_string() &&
         !base::TrimSpace(reason->get_ref<const std::string&>()).empty();
}

Output pathRefusal(const pathguard::PathError& err, std::string_view prefix) {
  Output out = pathFailure(err);
  // Replaces only the first "file_op:" (8 bytes), so a refusal worded for the file step is
  // labelled with the caller's step name instead.
  if (std::size_t at = out.Error.find("file_op:"); at != std::string::npos) {
    out.Error.replace(at, 8, prefix);
  }
  return out;
}

Output ForEachHandler::Execute(const Context& ctx, schema::Task task, PipelineContext& pc) {
  if (!Exec) return fail("for_each: executor not wired (internal error)");
  // The run is refused once the depth reaches kNestingLimit. With a limit of 3, depths 0 to 2 run
  // and depth 3 fails. The nested runs get the context one level deeper.
  if (ctx.Depth() > kNestingLimit - 1) {
    return fail(base::Sprintf("for_each: nesting limit of %d reached", kNestingLimit));
  }
  const Context inner = ctx.WithDepth(ctx.Depth() + 1);

  const std::string folder(base::TrimSpace(task.target));
  if (folder.empty()) return fail("for_each: the folder (target) is required");
  auto checked = pathguard::CheckPath(folder, pathguard::PathUse::kRead);
  if (!checked) return pathRefusal(checked.error(), "for_each:");

  const std::string match = payload::Text(task.payload, "match").value_or("");
  auto matcher = base::FileMatcher::New(match);
  if (!matcher) return fail("for_each: bad match pattern " + matcher.error());

  std::vector<std::string> files;
  std::error_code ec;
  // An error while listing ends the loop and fails the whole step, even when some files were
  // already collected.
  std::filesystem::directory_iterator it(sysutil::ToPath(*checked), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // An entry whose type cannot be read counts as not a folder and is kept. Names starting with a
    // dot are always left out.
    if (it->is_directory(type_ec)) continue;
    const std::string name = sysutil::FromPath(it->path().filename());
    if (name.starts_with('.') || !matcher->Matches(name)) continue;
    files.push_back(sysutil::FromPath(it->path()));
  }
  if (ec) {
    return fail(base::Sprintf("for_each: cannot open the folder %q: %v", folder, ec.message()));
  }
  // Sorting by full path fixes the run order and the item numbers reported for each file.
  std::sort(files.begin(), files.end());
  if (files.empty()) return fail(base::Sprintf("for_each: no matching files in %q", folder));
  if (files.size() > kMaxLoopFiles) {
    return fail(base::Sprintf(
        "for_each: %d files found; the most one step will handle is %d. Point it at a smaller folder",
        files.size(), kMaxLoopFiles));
  }

  const json* steps_in = payload::Find(task.payload, "steps");
  if (!steps_in || !steps_in->is_array() || steps_in->empty()) {
    return fail("for_each: payload.steps is required: the steps to run for each file");
  }
  // Triggers are filled and the steps serialised once, and that same text is reused for every
  // file.
  json steps = *steps_in;
  fillTriggers(steps);
  std::string steps_text = base::WriteJSON(steps);
  // The file's path and name reach the steps as ready values (inputs below), never as recipe
  // text, so a name such as "{{env.KORVO_SECRETS_PASSPHRASE}}.pdf" stays a name. The two other
  // spellings of the path become {{item}}, a name healing leaves alone.
  steps_text = base::ReplaceAll(steps_text, "{{item_path}}", "{{item}}");
  steps_text = base::ReplaceAll(steps_text, "{{item_file}}", "{{item}}");

  std::vector<FileOutcome> results;
  int worked = 0, skipped = 0, already = 0, failed = 0;
  std::string first_problem;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Cancellation is checked before each file. Files not reached get no result and are in none of
    // the counts.
    if (ctx.Cancelled()) {
      if (first_problem.empty()) first_problem = "the run was cancelled: " + ctx.Reason();
      break;
    }
    const std::string& path = files[i];
    const std::string number = std::to_string(i + 1);
    FileOutcome r{.name = sysutil::FromPath(sysutil::ToPath(path).filename())};
    // The workflow id is "<task id>_file_<n>", passed through WriteJSON so it stays a valid JSON
    // string.
    std::string recipe = R"({"workflow_id":)";
    recipe += base::WriteJSON(json(task.id + "_file_" + number));
    recipe += R"(,"description":"one file of a for_each step","tasks":)";
    recipe += steps_text;
    recipe += '}';
    // All three path spellings carry the same path. item_number counts from 1.
    const RunInputs inputs = {{"item", path},
                              {"item_path", path},
                              {"item_file", path},
                              {"item_name", r.name},
                              {"item_number", number}};
    RecipeRun run = Exec(inner, recipe, inputs);
    // An executor error comes first. A run that completed but failed is described by its first
    // failed task.
    if (!run.error.empty()) {
      r.error = run.error;
    } else if (!run.success) {
      r.error = firstFailure(run.result_json);
    } else {
      r.ok = true;
      r.skipped = finalStepSkipped(run.result_json);
    }
    if (r.ok) {
      ++(r.skipped ? skipped : worked);
    } else if (r.error.find("already in the spreadsheet") != std::string::npos) {
      ++already;
    } else {
      ++failed;
      if (first_problem.empty()) first_problem = r.name + ": " + r.error;
    }
    pc.ReportItem({.task_id = task.id,
                   .number = static_cast<int>(i + 1),
                   .total = static_cast<int>(files.size()),
                   .name = r.name,
                   .ok = r.ok,
                   .error = r.error});
    results.push_back(std::move(r));
  }

  std::string data = summary(files.size(), worked, skipped, already, failed, results);
  // A single file that worked makes the step succeed. Otherwise, duplicates or skips alone still
  // succeed, but with a warning.
  if (worked > 0) return {.Success = true, .Data = std::move(data)};
  if (already > 0 || skipped > 0) {
    std::string warning =
        base::Sprintf("nothing new: %d already in the spreadsheet, %d skipped", already, skipped);
    if (!first_problem.empty()) {
      warning += base::Sprintf("; %d had another problem, first: %s", failed, first_problem);
    }
    return {.Success = true, .Data = std::move(data), .Meta = {{"warning", warning}}};
  }
  // Falls back to the first result's error when no problem was recorded.
  if (first_problem.empty() && !results.empty()) first_problem = results.front().error;
  return {.Success = false,
          .Data = std::move(data),
          .Error = base::Sprintf("for_each: none of the %d files worked; first problem: %s",
                                 files.size(), first_problem)};
}

}  // namespace korvo::handlers
