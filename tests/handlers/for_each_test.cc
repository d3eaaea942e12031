/*
 * Exercises the for_each step end to end. Each test builds a registry holding the file, transform,
 * loop and sub-recipe handlers plus a scripted check handler. It wraps one for_each task in a
 * one-task workflow, runs it through the runner, and collects the per-file progress reports and
 * the JSON summary the step returns. The recipe executor is made from the runner and then handed
 * to the loop and sub-recipe handlers, so those two can only be registered once the runner exists.
 * Other tests call the handler directly with a fake pipeline context, or test the helpers that
 * read nested run results.
 */
#include "handlers/for_each.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "handlers/file_op/file_op.h"
#include "handlers/invoke_recipe.h"
#include "handlers/transform.h"
#include "pathguard/pathguard.h"
#include "runtime/runner.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace korvo::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A runner with the file, transform, loop and sub-recipe steps, and a check step that fails the
// way a spreadsheet step does for names holding "dup" and plainly for names holding "bad", and
// answers "skip" for names holding "skip". Recipes are healed before they run, so the check
// stands in for a kind healing knows and leaves alone: a program step.
constexpr const char* kCheck = "run_script";

// Fixture on top of the file sandbox, whose Put, P, Slurp, env_, home_ and sandbox_ the tests use;
// each test gets a fresh registry, runner and executor from SetUp.
class ForEachTest : public test::FileSandbox {
 protected:
  // Order matters here: the runner is built over the registry, the executor is built from the
  // runner, and only then can for_each and invoke_recipe be registered with that executor.
  void SetUp() override {
    FileSandbox::SetUp();
    registry_ = std::make_shared<Registry>();
    registry_->Register("file_op", std::make_shared<FileOpHandler>());
    registry_->Register("transform", std::make_shared<TransformHandler>());
    // The checks run in order, so a name holding both "dup" and "bad" counts as already filed; on
    // success the resolved name itself is returned as Data so a later step can compare it.
    registry_->Register(
        kCheck, std::make_shared<test::FuncHandler>(
                    [](const Context&, const schema::Task& t, PipelineContext& pc) -> Output {
                      // With the target {{item_name}} this resolves to the current file's name,
                      // e.g. "dup1.txt".
                      const std::string name = pc.Resolve(t.target);
                      if (name.find("dup") != std::string::npos) {
                        // This is the spreadsheet's duplicate-row wording, which the counting test
                        // expects for_each to count under already_there rather than failed.
                        return {.Success = false,
                                .Error = "file_op/add_row: this row is already in the spreadsheet"};
                      }
                      if (name.find("bad") != std::string::npos) {
                        return {.Success = false, .Error = "boom"};
                      }
                      const bool skip = name.find("skip") != std::string::npos;
                      return {.Success = true, .Data = skip ? "skip" : name};
                    }));
    runner_ = std::make_unique<runtime::Runner>(registry_, nullptr);
    exec_ = runtime::MakeRecipeExecutor(*runner_);
    registry_->Register("for_each", std::make_shared<ForEachHandler>(exec_));
    registry_->Register("invoke_recipe", std::make_shared<InvokeRecipeHandler>(exec_));
  }

  // Runs one for_each step over the folder and gives its result and the items reported.
  struct Loop {
    runtime::RunResult run;
    std::vector<ItemProgress> items;
    json summary;
    std::string warning;
  };
  // Builds the task as JSON and passes it through ParseWorkflow, so the payload is read the way a
  // saved recipe is; an empty match is still sent as a payload field.
  Loop loop(const std::string& folder, const json& steps, const std::string& match = "",
            const Context& ctx = Context()) {
    json task = {{"id", "each"},
                 {"action_type", "for_each"},
                 {"target", folder},
                 {"payload", {{"steps", steps}, {"match", match}}}};
    auto wf = schema::ParseWorkflow(
        base::WriteJSON(json{{"workflow_id", "w"}, {"tasks", json::array({task})}}));
    EXPECT_TRUE(wf) << wf.error();
    Loop out;
    runtime::ProgressFunc progress;
    // The callback captures out by reference and fires during RunWithProgress, so items is
    // complete when the run returns.
    progress.item = [&](const ItemProgress& item) { out.items.push_back(item); };
    out.run = runner_->RunWithProgress(ctx, progress, *wf);
    // The workflow has only the loop task; an empty task list leaves summary null and warning
    // empty.
    if (!out.run.tasks.empty()) {
      auto parsed = base::ParseJSON(out.run.tasks[0].data.str());
      if (parsed) out.summary = *parsed;
      out.warning = out.run.tasks[0].warning;
    }
    return out;
  }

  // A single step with no id of its own, which is why errors from it are reported under step_1.
  static json checkStep() {
    return json::array({{{"action_type", kCheck}, {"target", "{{item_name}}"}}});
  }

  std::shared_ptr<Registry> registry_;
  std::unique_ptr<runtime::Runner> runner_;
  RecipeExecutor exec_;
};

// A bare extension or a comma list matches the last extension case-insensitively and ignores
// spaces, so x.pdf.bak is not a pdf. A wildcard pattern matches the whole name case-insensitively,
// and an empty match takes every file. Hidden files and directories never appear, and names come
// in sorted order.
TEST_F(ForEachTest, PicksFilesByMatchInSortedOrder) {
  for (const char* name : {"b.PDF", "a.pdf", "c.txt", ".hidden.pdf", "inv_7.pdf", "x.pdf.bak"}) {
    Put(std::string("in/") + name, "x");
  }
  // A directory named like a pdf checks that only files are picked.
  fs::create_directories(P("in/folder.pdf"));
  struct Case {
    const char* match;
    std::vector<std::string> files;
  } const cases[] = {
      {"pdf", {"a.pdf", "b.PDF", "inv_7.pdf"}},
      {" .PDF , txt", {"a.pdf", "b.PDF", "c.txt", "inv_7.pdf"}},
      {"*.txt", {"c.txt"}},
      {"INV_?.pdf", {"inv_7.pdf"}},
      {"[ab].*", {"a.pdf", "b.PDF"}},
      {"[^ab]*", {"c.txt", "inv_7.pdf", "x.pdf.bak"}},
      {"", {"a.pdf", "b.PDF", "c.txt", "inv_7.pdf", "x.pdf.bak"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.match);
    // Each case runs the loop over the same folder with a different match.
    Loop l = loop(P("in"), checkStep(), c.match);
    ASSERT_TRUE(l.run.success) << l.run.error;
    std::vector<std::string> names;
    for (const ItemProgress& item : l.items) {
      names.push_back(item.name);
      EXPECT_EQ(item.task_id, "each");
      // Each report carries the loop's task id, the number of matching files and a 1-based
      // position, e.g. the third of three files reports number 3, total 3.
      EXPECT_EQ(item.total, static_cast<int>(c.files.size()));
      EXPECT_EQ(item.number, static_cast<int>(names.size()));
    }
    EXPECT_EQ(names, c.files);
    // The summary's counts must agree with the files reported.
    EXPECT_EQ(l.summary["files"], c.files.size());
    EXPECT_EQ(l.summary["worked"], c.files.size());
  }
}

// Names that look like placeholders, hold a byte that is not valid UTF-8 alone, or hold quotes and
// backslashes must reach the steps as plain values. The log must show each name verbatim and never
// an expansion of it.
TEST_F(ForEachTest, FileNamesReachTheStepsAsValuesNeverAsRecipeText) {
  // If a name were expanded as recipe text, this environment value would land in the log, which
  // the find below checks for.
  env_.Set("KORVO_SECRETS_PASSPHRASE", "hunter2");
  const std::vector<std::string> names = {"{{env.KORVO_SECRETS_PASSPHRASE}}.txt",
                                          "{{session:gmail}}.txt", "caf\xe9.txt",
                                          "quote\"and\\slash.txt"};
  for (const std::string& n : names) Put("in/" + n, "body of " + n);
  // Each file is read through its path and its name and number are written to a log.
  json steps =
      json::array({{{"id", "read"},
                    {"action_type", "file_op"},
                    {"target", "{{item_path}}"},
                    {"payload", {{"operation", "read"}}},
                    {"output", {{"store_as", "body"}}}},
                   {{"id", "note"},
                    {"action_type", "file_op"},
                    {"target", P("log.txt")},
                    {"payload",
                     {{"operation", "append"},
                      {"content", "{{item_number}}|{{item_name}}|{{body}}|{{item}}\n"}}}}});
  Loop l = loop(P("in"), steps);
  // On failure the loop's Data is printed too, since it lists each file's result.
  ASSERT_TRUE(l.run.success) << l.run.error << "\n" << l.run.tasks[0].data;
  EXPECT_EQ(l.summary["worked"], 4);
  auto log = Slurp(P("log.txt"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find("hunter2"), std::string::npos);
  // The expected log follows byte order, which is the loop's order, e.g. caf\xe9.txt comes first
  // because 'c' sorts before 'q' and '{'; {{item}} expands to the file's full path.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string want;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    want += std::to_string(i + 1) + "|" + sorted[i] + "|body of " + sorted[i] + "|" +
            P("in/" + sorted[i]) + "\n";
  }
  EXPECT_EQ(*log, want);
}

// A duplicate-row failure counts as already_there and a run_if skip of the last step as skipped.
// When nothing worked but some files were filed or skipped, the step succeeds with a warning
// naming the first other problem. It fails only when every file had another problem.
TEST_F(ForEachTest, CountsWorkedSkippedAndAlreadyFiledFiles) {
  // The last step is skipped for names holding "skip".
  json steps = json::array({{{"id", "c"}, {"action_type", kCheck}, {"target", "{{item_name}}"}},
                            {{"id", "last"},
                             {"action_type", "transform"},
                             {"run_if", "{{c}} != skip"},
                             {"payload", {{"operation", "trim"}}}}});
  // Without an id the check step is reported as step_1, while in steps it is reported as c; the
  // expected errors differ accordingly.
  json plain = checkStep();
  struct Case {
    const char* name;
    std::vector<std::string> files;
    json steps;
    bool ok;
    std::string error;
    std::string warning;
    int worked, skipped, already, failed;
  } const cases[] = {
      {"one new, two filed before",
       {"new.txt", "dup1.txt", "dup2.txt"},
       plain,
       true,
       "",
       "",
       1,
       0,
       2,
       0},
      {"all filed before",
       {"dup1.txt", "dup2.txt", "dup3.txt"},
       plain,
       true,
       "",
       "nothing new: 3 already in the spreadsheet, 0 skipped",
       0,
       0,
       3,
       0},
      {"filed, skipped and failed",
       {"dup.txt", "bad.txt", "skip.txt"},
       steps,
       true,
       "",
       "nothing new: 1 already in the spreadsheet, 1 skipped; 1 had another problem, first: bad.txt: c: boom",
       0,
       1,
       1,
       1},
      {"none worked",
       {"bad1.txt", "bad2.txt"},
       plain,
       false,
       "for_each: none of the 2 files worked; first problem: bad1.txt: step_1: boom",
       "",
       0,
       0,
       0,
       2},
  };
  // Each case gets its own folder, case1, case2 and so on, so no earlier case's files are picked
  // up.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(++n);
    for (const std::string& f : c.files) Put(dir + "/" + f, "x");
    Loop l = loop(P(dir), c.steps);
    ASSERT_EQ(l.run.tasks.size(), 1u);
    EXPECT_EQ(l.run.tasks[0].success, c.ok);
    EXPECT_EQ(l.run.tasks[0].error, c.error);
    EXPECT_EQ(l.warning, c.warning);
    EXPECT_EQ(l.summary["files"], c.files.size());
    EXPECT_EQ(l.summary["worked"], c.worked);
    EXPECT_EQ(l.summary["skipped"], c.skipped);
    EXPECT_EQ(l.summary["already_there"], c.already);
    EXPECT_EQ(l.summary["failed"], c.failed);
    // results holds one entry for every file, whatever happened to it.
    EXPECT_EQ(l.summary["results"].size(), c.files.size());
  }
  // The file results say what happened to each.
  Put("one/bad.txt", "x");
  Loop l = loop(P("one"), plain);
  // The results array written on its own comes out with sorted keys, while the task's Data keeps
  // the handler's own order: files, the four counts, then results with file, ok, error.
  EXPECT_EQ(base::WriteJSON(l.summary["results"]),
            R"([{"error":"step_1: boom","file":"bad.txt","ok":false}])");
  EXPECT_EQ(
      l.run.tasks[0].data,
      R"({"files":1,"worked":0,"skipped":0,"already_there":0,"failed":1,"results":[{"file":"bad.txt","ok":false,"error":"step_1: boom"}]})");
}

// Calls the handler directly with a fresh fake pipeline context per case. Every case must fail
// with its exact message. For protected and outside folders only the for_each: prefix is fixed,
// and the text must not name file_op even though the folder rules match the file step's.
TEST_F(ForEachTest, RefusesBadFoldersAndPayloads) {
  Put("one/a.txt", "x");
  Put("plain.txt", "x");
  // 501 empty files, one more than the 500 a single step accepts.
  for (int i = 0; i < 501; ++i) Put("many/f" + std::to_string(i) + ".txt", "");
  // A real key file under the home folder's .ssh gives the protected case something to refuse.
  fs::create_directories(home_ + "/.ssh");
  std::ofstream(home_ + "/.ssh/id_rsa") << "key";
  struct Case {
    const char* name;
    std::string target;
    json payload;
    std::string error;  // the whole message, or its start when it ends in "..."
  } const cases[] = {
      {"no folder", " ", {{"steps", checkStep()}}, "for_each: the folder (target) is required"},
      {"missing folder",
       P("nope"),
       {{"steps", checkStep()}},
       "for_each: cannot open the folder \"" + P("nope") + "\": No such file or directory"},
      {"a file",
       P("plain.txt"),
       {{"steps", checkStep()}},
       "for_each: cannot open the folder \"" + P("plain.txt") + "\": Not a directory"},
      {"protected", home_ + "/.ssh", {{"steps", checkStep()}}, "for_each: ..."},
      {"outside the allowed places",
       sandbox_ + "/outside",
       {{"steps", checkStep()}},
       "for_each: ..."},
      {"nothing matches",
       P("one"),
       {{"steps", checkStep()}, {"match", "pdf"}},
       "for_each: no matching files in \"" + P("one") + "\""},
      {"too many",
       P("many"),
       {{"steps", checkStep()}},
       "for_each: 501 files found; the most one step will handle is 500. Point it at a smaller folder"},
      {"no steps", P("one"), json::object(),
       "for_each: payload.steps is required: the steps to run for each file"},
      {"empty steps",
       P("one"),
       {{"steps", json::array()}},
       "for_each: payload.steps is required: the steps to run for each file"},
      {"bad pattern",
       P("one"),
       {{"steps", checkStep()}, {"match", "pdf,[a"}},
       "for_each: bad match pattern \"[a\": syntax error in pattern"},
  };
  ForEachHandler h(exec_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakePipelineContext pc;
    Output out = h.Execute(Context(), test::MakeTask("for_each", c.target, c.payload), pc);
    EXPECT_FALSE(out.Success);
    // A trailing "..." in the expected text means only the part before it is compared.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(out.Error.starts_with(c.error.substr(0, c.error.size() - 3))) << out.Error;
      EXPECT_EQ(out.Error.find("file_op"), std::string::npos) << out.Error;
    } else {
      EXPECT_EQ(out.Error, c.error);
    }
  }
  // A folder the person could allow is offered, as the file step offers it.
  test::FakePipelineContext pc;
  // An outside folder is refused, but Meta names it under allow_folder so the app can offer to
  // allow it.
  Output outside = h.Execute(
      Context(), test::MakeTask("for_each", sandbox_ + "/outside", {{"steps", checkStep()}}), pc);
  EXPECT_EQ(outside.Meta["allow_folder"], sandbox_ + "/outside");

  // A handler built without an executor fails first, even for a task with no payload.
  ForEachHandler unwired(nullptr);
  Output no_exec = unwired.Execute(Context(), test::MakeTask("for_each", P("one")), pc);
  EXPECT_EQ(no_exec.Error, "for_each: executor not wired (internal error)");
  // Depth 8 is refused while 7 runs, so the limit is hit when the incoming depth reaches 8.
  Output deep = h.Execute(Context().WithDepth(8),
                          test::MakeTask("for_each", P("one"), {{"steps", checkStep()}}), pc);
  EXPECT_EQ(deep.Error, "for_each: nesting limit of 8 reached");
  Output deepest_allowed = h.Execute(
      Context().WithDepth(7), test::MakeTask("for_each", P("one"), {{"steps", checkStep()}}), pc);
  EXPECT_TRUE(deepest_allowed.Success) << deepest_allowed.Error;
}

// The progress callback cancels on the first report. That file still runs to the end, so a.txt is
// the only name seen and the summary shows 3 files, 1 worked.
TEST_F(ForEachTest, StopsAfterTheCurrentFileWhenCancelled) {
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) Put(std::string("in/") + f, "x");
  Context ctx = Context().WithCancel();
  json task = {{"id", "each"},
               {"action_type", "for_each"},
               {"target", P("in")},
               {"payload", {{"steps", checkStep()}}}};
  auto wf = schema::ParseWorkflow(
      base::WriteJSON(json{{"workflow_id", "w"}, {"tasks", json::array({task})}}));
  ASSERT_TRUE(wf);
  runtime::ProgressFunc progress;
  std::vector<std::string> seen;
  progress.item = [&](const ItemProgress& item) {
    seen.push_back(item.name);
    ctx.Cancel("interrupted");
  };
  runtime::RunResult r = runner_->RunWithProgress(ctx, progress, *wf);
  EXPECT_EQ(seen, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(r.tasks.size(), 1u);
  EXPECT_NE(r.tasks[0].data.str().find(R"("files":3,"worked":1)"), std::string::npos) << r.tasks[0].data;
}

// firstFailure returns the first failed task that has error text as "id: error". It falls back to
// the run's top-level error and then to a fixed sentence, and cuts the result to 300 bytes plus
// "...". finalStepSkipped is true only when the last task has a non-blank skip_reason.
TEST(NestedRunResults, GiveTheFirstFailureAndTheLastSkip) {
  // 400 bytes of error: the cut keeps 3 bytes of "a: " and 297 of the error, 300 in all, then
  // appends "...".
  const std::string long_error(400, 'e');
  struct Case {
    const char* name;
    std::string json;
    std::string failure;
    bool skipped;
  } const cases[] = {
      {"first failed step",
       R"({"tasks":[{"task_id":"a","success":true},{"task_id":"b","success":false,"error":"no"},{"task_id":"c","success":false,"error":"later"}],"error":"run"})",
       "b: no", false},
      {"a failure without error text is passed over",
       R"({"tasks":[{"task_id":"a","success":false}],"error":"workflow cancelled: x"})",
       "workflow cancelled: x", false},
      {"nothing said", R"({"tasks":null})", "the steps did not complete", false},
      {"not JSON", "oops", "the steps did not complete", false},
      {"cut at 300 bytes",
       R"({"tasks":[{"task_id":"a","success":false,"error":")" + long_error + R"("}]})",
       "a: " + long_error.substr(0, 297) + "...", false},
      {"last step skipped",
       R"({"tasks":[{"task_id":"a","success":true},{"task_id":"b","success":true,"skip_reason":"no"}]})",
       "the steps did not complete", true},
      {"blank skip reason", R"({"tasks":[{"task_id":"a","success":true,"skip_reason":" "}]})",
       "the steps did not complete", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstFailure(c.json), c.failure);
    EXPECT_EQ(finalStepSkipped(c.json), c.skipped);
  }
}

}  // namespace
}  // namespace korvo::handlers
