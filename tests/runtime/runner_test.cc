/*
 * Runs whole JSON recipes through Runner, using a registry of small fake handlers, and compares
 * each run's result, written back as JSON, with exact expected text. SetUp gives every test a
 * fresh registry and a Runner over an in-memory secret store. run() is the usual entry point,
 * while some tests call RunJSON or RunWithProgress directly with a Context that carries a
 * deadline, a cancel or a start time. The fail and flaky handlers count their calls in attempts_,
 * which a test resets before any run whose calls it checks, and log_ holds the retry lines the
 * runner writes.
 */
#include "runtime/runner.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "handlers/notify.h"
#include "runtime/context.h"
#include "secrets/store.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace korvo::runtime {
namespace {

using handlers::Output;
using handlers::PipelineContext;

// Test steps: "ok" answers its resolved payload "data" (or the target), "fail" fails, "flaky"
// fails until its third attempt, "empty" succeeds with nothing, "throws" faults.
class RunnerTest : public testing::Test {
 protected:
  // Each test gets a new registry and runner, so nothing one recipe does carries into the next
  // test. Handlers are found by their registered name, and the table shows that "OK" still reaches
  // "ok" after healing.
  void SetUp() override {
    auto r = std::make_shared<handlers::Registry>();
    // ok answers with its target unless the payload is an object with a "data" string, which first
    // goes through pc.Resolve. That is how the template cases see filled, empty or literal
    // placeholders. Target "A" with no payload gives data "A", and payload data "{{nope}}" comes
    // back as "{{nope}}" with a warning.
    r->Register("ok", handler([](const schema::Task& t, PipelineContext& pc) {
                  std::string data = t.target;
                  if (t.payload.is_object() && t.payload.contains("data")) {
                    data = pc.Resolve(t.payload["data"].get<std::string>());
                  }
                  return Output{.Success = true, .Data = data};
                }));
    r->Register(
        "fail", handler([this](const schema::Task&, PipelineContext&) {
          // Every call counts, first try and retries alike, so retries 2 ends with attempts_ at 3.
          ++attempts_;
          // The Meta entry comes back as an allow_folder field on the written step, which the
          // expected JSON of every fail case includes.
          return Output{.Success = false, .Error = "boom", .Meta = {{"allow_folder", "/srv/x"}}};
        }));
    // flaky shares attempts_ with fail. Calls 1 and 2 fail, and call 3 succeeds once ++attempts_
    // reaches 3, so attempts_ must be back at 0 before a flaky run.
    r->Register("flaky", handler([this](const schema::Task&, PipelineContext&) {
                  return ++attempts_ < 3 ? Output{.Success = false, .Error = "not yet"}
                                         : Output{.Success = true, .Data = "third time"};
                }));
    // empty succeeds with no Data and a warning in Meta. The store_as cases use it to show how an
    // empty answer is carried to the next step.
    r->Register("empty", handler([](const schema::Task&, PipelineContext&) {
                  return Output{.Success = true, .Meta = {{"warning", "nothing found"}}};
                }));
    // The expected result shows the runner catching this exception and turning it into a failed
    // step whose error names the kind and the message, routed like any other failure.
    r->Register("throws", handler([](const schema::Task&, PipelineContext&) -> Output {
                  throw std::runtime_error("bad state");
                }));
    r->Register("notify", std::make_shared<handlers::NotifyHandler>());
    // runner_ gets only the raw pointer. store_ is declared first, so it is destroyed after
    // runner_ and outlives every use runner_ makes of it.
    store_ = secrets::Store::NewMemory();
    runner_ = std::make_unique<Runner>(r, store_.get());
  }
  // Adapts a two-argument lambda to FuncHandler's three-argument call by dropping the Context.
  // Lambdas that capture this rely on the fixture outliving the registry it owns through runner_.
  template <class F>
  std::shared_ptr<handlers::Handler> handler(F f) {
    return std::make_shared<test::FuncHandler>(
        [f](const Context&, const schema::Task& t, PipelineContext& pc) { return f(t, pc); });
  }

  std::string logText() { return log_.Text(); }

  // The result as compact JSON with every duration set to 0.
  std::string run(std::string_view recipe, const Context& ctx = Context()) {
    auto r = runner_->RunJSON(ctx, recipe);
    // A recipe the runner cannot read returns an error instead of a RunResult. Prefixing "ERROR "
    // lets a table case expect it as plain text.
    if (!r) return "ERROR " + r.error();
    // Durations differ between runs, so they are zeroed on the run and on each step before
    // writing, which leaves the rest of the JSON comparable byte for byte.
    r->duration_ms = 0;
    for (TaskResult& t : r->tasks) t.duration_ms = 0;
    return WriteRunResult(*r);
  }

  // Captures log lines while the fixture lives; the retry tests search its text for the runner's
  // retry messages.
  test::LogCapture log_;
  // Counts calls of fail and flaky. It starts at 0 in each test, since each TEST_F builds a new
  // fixture.
  std::atomic<int> attempts_{0};
  std::unique_ptr<secrets::Store> store_;
  std::unique_ptr<Runner> runner_;
};

// Each case pairs a recipe with the whole expected result, so field order, wording and escaping
// are pinned too. Routing rules: steps without next run in list order. A failure with on_failure
// is marked handled, only the on_failure step runs, and the run succeeds; without on_failure the
// run aborts after the failed step. A skipped step with both routes follows on_success, so s leads
// to b and then to d, whose {{prev_output}} is B.
TEST_F(RunnerTest, WalksStepsByTheRunnersRules) {
  struct Case {
    // Data rules: with store_as, an empty answer becomes the previous output, so the next step
    // sees [||success], both values empty and the status success; without store_as, A is kept.
    // Unresolved names are left as written and listed once each in order, so nope, nada, nope
    // gives nope, nada. strict_templates turns that warning into a failure that takes on_failure.
    // A validation error runs nothing and leaves tasks null, while cut-off JSON and single
    // backslashes are repaired with a note.
    std::string name, recipe, want;
  } const cases
      [] =
          {
              {"two steps without next run in list order",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A"},{"id":"b","action_type":"ok","target":"B"}]})",
               R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"A","duration_ms":0},{"task_id":"b","success":true,"data":"B","duration_ms":0}],"duration_ms":0})"},
              {"the first step is exempt from its trigger, a later one is not",
               R"({"workflow_id":"w","tasks":[{"id":"a","trigger":"schedule:0 8 * * *","action_type":"ok","target":"A"},{"id":"b","trigger":"Webhook:abc","action_type":"ok","target":"B"},{"id":"c","trigger":"after:a","action_type":"ok","target":"C"}]})",
               R"j({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"A","duration_ms":0},{"task_id":"b","success":true,"duration_ms":0,"skip_reason":"trigger \"webhook:abc\" requires external invocation (schedule/webhook)"},{"task_id":"c","success":true,"data":"C","duration_ms":0}],"duration_ms":0})j"},
              {"a first step with a false condition is skipped",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A","run_if":"1 > 2"},{"id":"b","action_type":"ok","target":"B"}]})",
               R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"duration_ms":0,"skip_reason":"condition \"1 \u003e 2\" evaluated to false"},{"task_id":"b","success":true,"data":"B","duration_ms":0}],"duration_ms":0})"},
              {"a failure routed to on_failure is handled and the run succeeds",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"fail","target":"x","next":{"on_success":"b","on_failure":"c"}},{"id":"b","action_type":"ok","target":"B"},{"id":"c","action_type":"ok","target":"{{a.error}} / {{a.status}}"}]})",
               R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":false,"error":"boom","duration_ms":0,"allow_folder":"/srv/x","handled":true},{"task_id":"c","success":true,"data":"boom / failed","duration_ms":0}],"duration_ms":0})"},
              {"a failure without on_failure aborts the run",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"fail","target":"x"},{"id":"b","action_type":"ok","target":"B"}]})",
               R"({"workflow_id":"w","success":false,"tasks":[{"task_id":"a","success":false,"error":"boom","duration_ms":0,"allow_folder":"/srv/x"}],"error":"workflow aborted: task \"a\" failed: boom","duration_ms":0})"},
              {"a skipped step with both routes goes on_success", R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A"},{"id":"s","action_type":"ok","target":"S","run_if":"1 > 2","next":{"on_success":"b","on_failure":"c"}},{"id":"b","action_type":"ok","target":"B","next":"d"},{"id":"c","action_type":"ok","target":"C"},{"id":"d","action_type":"ok","target":"{{prev_output}}"}]})", R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"A","duration_ms":0},{"task_id":"s","success":true,"duration_ms":0,"skip_reason":"condition \"1 \u003e 2\" evaluated to false"},{"task_id":"b","success":true,"data":"B","duration_ms":0},{"task_id":"d","success":true,"data":"B","duration_ms":0}],"duration_ms":0})"},
              {"store_as with empty data replaces the previous output",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A"},{"id":"e","action_type":"empty","target":"x","output":{"store_as":"kept"}},{"id":"b","action_type":"ok","target":"[{{prev_output}}|{{kept}}|{{kept.status}}]"}]})",
               R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"A","duration_ms":0},{"task_id":"e","success":true,"duration_ms":0,"warning":"nothing found"},{"task_id":"b","success":true,"data":"[||success]","duration_ms":0}],"duration_ms":0})"},
              {"without store_as empty data keeps the previous output",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A"},{"id":"e","action_type":"empty","target":"x"},{"id":"b","action_type":"ok","target":"[{{prev_output}}]"}]})",
               R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"A","duration_ms":0},{"task_id":"e","success":true,"duration_ms":0,"warning":"nothing found"},{"task_id":"b","success":true,"data":"[A]","duration_ms":0}],"duration_ms":0})"},
              {"unresolved placeholders are written literally with a warning",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"x","payload":{"data":"{{nope}} {{nada}} {{nope}}"}}]})",
               R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"{{nope}} {{nada}} {{nope}}","duration_ms":0,"warning":"unresolved template variables written literally: {{nope}}, {{nada}}","unresolved":["nope","nada"]}],"duration_ms":0})"},
              {"strict templates fail the step and take its on_failure route", R"({"workflow_id":"w","strict_templates":true,"tasks":[{"id":"a","action_type":"ok","target":"x","payload":{"data":"{{nope}}"},"next":{"on_failure":"c"}},{"id":"c","action_type":"ok","target":"C"}]})", R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":false,"data":"{{nope}}","error":"unresolved template variables written literally: {{nope}}","duration_ms":0,"warning":"unresolved template variables written literally: {{nope}}","unresolved":["nope"],"handled":true},{"task_id":"c","success":true,"data":"C","duration_ms":0}],"duration_ms":0})"},
              {"healing folds a kind in capitals to the registered one",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"OK","target":"x"}]})",
               R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"x","duration_ms":0}],"duration_ms":0})"},
              {"a kind no handler takes fails at dispatch",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"Nope","target":"x"}]})",
               R"({"workflow_id":"w","success":false,"tasks":[{"task_id":"a","success":false,"error":"korvo: no handler registered for action_type \"nope\"","duration_ms":0}],"error":"workflow aborted: task \"a\" failed: korvo: no handler registered for action_type \"nope\"","duration_ms":0})"},
              {"a handler fault fails the step and the run goes on",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"throws","target":"x","next":{"on_failure":"b"}},{"id":"b","action_type":"ok","target":"B"}]})",
               R"j({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":false,"error":"korvo: internal error in \"throws\" handler: bad state (the task failed; the engine is still running)","duration_ms":0,"handled":true},{"task_id":"b","success":true,"data":"B","duration_ms":0}],"duration_ms":0})j"},
              {"validation errors run nothing",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"x","next":"gone"}]})",
               R"({"workflow_id":"w","success":false,"tasks":null,"error":"korvo/schema: task \"a\" next references unknown task \"gone\"","duration_ms":0})"},
              {"cut-off JSON is repaired before running",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A"})",
               R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"A","duration_ms":0}],"repaired":["repaired small JSON syntax error before running"],"duration_ms":0})"},
              {"single backslashes are read as a path",
               R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"C:\Data\out.txt"}]})",
               R"j({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"C:\\Data\\out.txt","duration_ms":0}],"repaired":["read single backslashes in Windows paths as path separators (write C:\\\\Dev or C:/Dev to be safe)"],"duration_ms":0})j"},
              {"unreadable bytes are an error", "this is not a recipe",
               "ERROR korvo/runner: parse workflow: "},
          };
  // Kind rules: "OK" heals to "ok", while "Nope" is lowered to "nope", fails at dispatch and
  // aborts the run. A handler exception fails its step, and the on_failure step still runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = run(c.recipe);
    // Parse errors are matched only up to "parse workflow: ", since the rest of the text comes
    // from the JSON reader.
    if (c.want.starts_with("ERROR ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// fail with retries 2 is called three times, the first try plus two retries. The pauses double
// from 500ms to 1000ms, and the result keeps only the last failure, so the run aborts before b.
TEST_F(RunnerTest, RetriesWaitLongerEachTimeAndKeepTheLastAttempt) {
  std::string got = run(
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"fail","target":"x","retries":2},{"id":"b","action_type":"ok","target":"B"}]})");
  EXPECT_EQ(attempts_, 3);
  EXPECT_EQ(
      got,
      R"({"workflow_id":"w","success":false,"tasks":[{"task_id":"a","success":false,"error":"boom","duration_ms":0,"allow_folder":"/srv/x"}],"error":"workflow aborted: task \"a\" failed: boom","duration_ms":0})");
  // Each retry is logged with its number over the retry count, k/2 here, and the pause it is about
  // to wait.
  std::string log = logText();
  EXPECT_NE(log.find(R"(korvo[w]: task "a" failed, retrying (attempt 1/2) in 500ms...)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(korvo[w]: task "a" failed, retrying (attempt 2/2) in 1000ms...)"),
            std::string::npos);

  attempts_ = 0;
  // flaky with retries 5 stops at its first success on call 3, leaving three retries unused and a
  // single result for the step.
  EXPECT_EQ(
      run(R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"flaky","target":"x","retries":5}]})"),
      R"({"workflow_id":"w","success":true,"tasks":[{"task_id":"a","success":true,"data":"third time","duration_ms":0}],"duration_ms":0})");
  EXPECT_EQ(attempts_, 3);
}

// More than 10 retries count as 10, with a warning on the step. The run is stopped during the
// first pause, so the log line of the first retry shows the count in force.
TEST_F(RunnerTest, RetriesAreCappedAtTen) {
  // %d is filled with the retries the recipe gave, not with the cap, so the note repeats the
  // recipe's own number, such as 1000.
  const std::string note = "retries %d counts as 10: a step is tried again at most 10 times";
  // 1 and 10 lie within the cap and bring no note. 11, 1000 and 2147483647, the largest int, each
  // show 10 in the log and warn.
  struct Case {
    int retries;
    int shown;     // the count in "retrying (attempt 1/N)"
    // Says whether the step's warning is the note and whether the log also holds it; both follow
    // this same flag.
    bool warned;
  } const cases[] = {
      {1, 1, false},
      {10, 10, false},
      {11, 10, true},
      {1000, 10, true},
      {2147483647, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    attempts_ = 0;
    // Asserted so that the previous case's log lines cannot satisfy this case's search.
    ASSERT_TRUE(log_.Clear());
    // 100ms is shorter than the first 500ms pause, which is why fail is expected to run exactly
    // once whatever the retry count.
    Context ctx = Context().WithTimeout(std::chrono::milliseconds(100));
    // The count is spliced in as a JSON number, so each value reaches the recipe reader as
    // written.
    auto r = runner_->RunJSON(
        ctx, R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"fail","target":"x","retries":)" +
                 std::to_string(c.retries) + "}]}");
    // A run cut off by its deadline still yields a RunResult, not an error.
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->tasks.size(), 1u);
    EXPECT_EQ(attempts_, 1);
    const std::string want_note = base::Sprintf(note, c.retries);
    EXPECT_EQ(r->tasks[0].warning, c.warned ? want_note : "");
    const std::string log = logText();
    EXPECT_NE(log.find("retrying (attempt 1/" + std::to_string(c.shown) + ") in 500ms"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(want_note) != std::string::npos, c.warned) << log;
  }
}

// a and b name each other in next, so only cancellation or the visit limit can end the first run.
TEST_F(RunnerTest, CancellationStopsEndlessRoutingAndRetryWaits) {
  // Cancelled from another thread once the loop has gone round a few times, well before the
  // visit limit.
  Context ctx = Context().WithCancel();
  // Written by the progress callback and read by the stopper thread, hence atomic.
  std::atomic<int> seen = 0;
  // stopper holds a copy of ctx, and the callback's wait below ends only when that copy's Cancel
  // reaches ctx.
  std::thread stopper([ctx, &seen] {
    while (seen < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.Cancel("interrupted");
  });
  auto wf = schema::ParseWorkflow(
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A","next":"b"},{"id":"b","action_type":"ok","target":"B","next":"a"}]})");
  ASSERT_TRUE(wf);
  RunResult loop = runner_->RunWithProgress(
      ctx,
      [&](const TaskResult&) {
        // On the fifth result the callback holds the runner until the cancel lands, so no sixth
        // step can start first. That makes the count exactly 5 and the error the cancel reason.
        if (++seen == 5) {
          while (!ctx.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      *wf);
  // Joined before the checks, so the stopper has finished whatever the outcome.
  stopper.join();
  EXPECT_FALSE(loop.success);
  EXPECT_EQ(loop.error, "workflow cancelled: interrupted");
  EXPECT_EQ(loop.tasks.size(), 5u);

  // A 100ms deadline ends during the first retry pause. The step's error then becomes the
  // cancellation rather than "boom", and the run aborts on it.
  Context waiting = Context().WithTimeout(std::chrono::milliseconds(100));
  auto retried = runner_->RunJSON(
      waiting,
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"fail","target":"x","retries":3}]})");
  ASSERT_TRUE(retried);
  ASSERT_EQ(retried->tasks.size(), 1u);
  EXPECT_EQ(retried->tasks[0].error, "task cancelled: context deadline exceeded");
  EXPECT_EQ(retried->error,
            "workflow aborted: task \"a\" failed: task cancelled: context deadline exceeded");
}

TEST_F(RunnerTest, ProgressSeesEachResultAndExecutorCarriesDepth) {
  // a answers A, so b's condition "{{a}} == Z" is false. The callback still sees b, with the
  // condition in its skip reason, and sees a with an empty one.
  auto wf = schema::ParseWorkflow(
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A"},{"id":"b","action_type":"ok","target":"B","run_if":"{{a}} == Z"}]})");
  ASSERT_TRUE(wf);
  std::vector<std::string> seen;
  RunResult r = runner_->RunWithProgress(
      Context(), [&](const TaskResult& t) { seen.push_back(t.task_id + ":" + t.skip_reason); },
      *wf);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a:", R"(b:condition "{{a}} == Z" evaluated to false)"}));

  // The executor takes a Context, recipe text and inputs, and returns success, an error and the
  // result JSON. A Context at depth 3 still runs the inner recipe.
  handlers::RecipeExecutor exec = MakeRecipeExecutor(*runner_);
  handlers::RecipeRun ok =
      exec(Context().WithDepth(3),
           R"({"workflow_id":"in","tasks":[{"id":"a","action_type":"ok","target":"A"}]})", {});
  EXPECT_TRUE(ok.success);
  EXPECT_TRUE(ok.error.empty());
  EXPECT_NE(ok.result_json.find(R"("workflow_id":"in","success":true)"), std::string::npos);
  // Unreadable text gives success false and the runner's parse error rather than an exception.
  handlers::RecipeRun bad = exec(Context(), "nonsense", {});
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(bad.error.starts_with("korvo/runner: parse workflow: "));
}

TEST_F(RunnerTest, RoutingWithoutEndStopsAfterTenThousandVisits) {
  // a and b route to each other forever. The runner stops after kMaxStepVisits results, which its
  // message puts at 10000, and fails with advice on ending the loop.
  auto loop = runner_->RunJSON(
      Context(),
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A","next":"b"},{"id":"b","action_type":"ok","target":"B","next":"a"}]})");
  ASSERT_TRUE(loop);
  EXPECT_FALSE(loop->success);
  EXPECT_EQ(loop->tasks.size(), kMaxStepVisits);
  EXPECT_EQ(
      loop->error,
      "workflow aborted: the recipe visited 10000 steps without reaching its end; its next links lead around in a circle. Give the loop a way out (a run_if or an on_success step that ends it)");
  // A loop that finds its way out before the limit ends normally.
  auto counted = runner_->RunJSON(
      Context(),
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"A","next":"b"},{"id":"b","action_type":"ok","target":"B","run_if":"{{a}} == never","next":{"on_failure":"a"}}]})");
  // b's run_if is never true, so b is skipped. A skipped step follows on_success, which b lacks,
  // so the run ends after two results instead of returning to a through on_failure.
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->success) << counted->error;
  EXPECT_EQ(counted->tasks.size(), 2u);
}

TEST_F(RunnerTest, InputsAreReadyValuesNeverScannedAgain) {
  // A plain variable the resolver would fill, were the values scanned again.
  test::ScopedEnv env;
  // ScopedEnv sets a plain variable that the resolver would fill from {{env.KORVO_TEST_PLAIN}}.
  env.Set("KORVO_TEST_PLAIN", "hunter2");
  handlers::RecipeExecutor exec = MakeRecipeExecutor(*runner_);
  // The third argument maps input names to values, which the recipe reads as {{item_name}} and
  // {{item}}.
  handlers::RecipeRun r = exec(
      Context(),
      R"({"workflow_id":"in","tasks":[{"id":"a","action_type":"ok","target":"x","payload":{"data":"{{item_name}}|{{item}}"}}]})",
      {{"item_name", "{{env.KORVO_TEST_PLAIN}}.pdf"}, {"item", "/f/{{session:gmail}}"}});
  EXPECT_TRUE(r.success) << r.result_json;
  // The data holds the inputs' placeholder text unchanged, which shows the input values were not
  // resolved a second time.
  EXPECT_NE(r.result_json.find(R"("data":"{{env.KORVO_TEST_PLAIN}}.pdf|/f/{{session:gmail}}")"),
            std::string::npos)
      << r.result_json;
}

TEST_F(RunnerTest, StepsSeeWhenTheOutermostRunStarted) {
  std::vector<std::optional<std::chrono::system_clock::time_point>> seen;
  auto r = std::make_shared<handlers::Registry>();
  // look records ctx.RunStarted() on each call. This test builds its own registry and runner
  // rather than using the fixture's.
  r->Register("look", std::make_shared<test::FuncHandler>(
                          [&](const Context& ctx, const schema::Task&, PipelineContext&) {
                            seen.push_back(ctx.RunStarted());
                            return Output{.Success = true};
                          }));
  // No secret store is given, since these recipes need none.
  Runner runner(r, nullptr);
  const std::string recipe =
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"look","target":"x"}]})";
  // One second of slack below now allows for clock granularity between taking before and the run
  // stamping its start.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(runner.RunJSON(Context(), recipe));
  // 1000 seconds after the clock's epoch, far from now, so keeping this value cannot pass by
  // accident.
  const auto earlier = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  ASSERT_TRUE(runner.RunJSON(Context().WithRunStarted(earlier), recipe));
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0]);
  EXPECT_GT(*seen[0], before);
  EXPECT_LE(*seen[0], std::chrono::system_clock::now());
  EXPECT_EQ(seen[1], earlier);  // a nested run keeps the outer start
}

TEST_F(RunnerTest, LargeRecipesRunToTheEnd) {
  std::string recipe = R"({"workflow_id":"big","tasks":[)";
  // 10000 steps with no next run in list order. That count equals the visit limit above, and the
  // run still succeeds, so a straight recipe of that length is not taken for a loop.
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) recipe += ",";
    recipe += R"({"id":"s)" + std::to_string(i) + R"(","action_type":"ok","target":"x"})";
  }
  recipe += "]}";
  auto many = runner_->RunJSON(Context(), recipe);
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->success);
  EXPECT_EQ(many->tasks.size(), 10000u);
  EXPECT_EQ(many->tasks.back().task_id, "s9999");

  // 10 << 20 is 10,485,760 bytes. The expected length shows the payload data passing through
  // resolution and back out whole.
  const std::string big(10 << 20, 'x');
  auto large = runner_->RunJSON(
      Context(),
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"t","payload":{"data":")" +
          big + R"("}}]})");
  ASSERT_TRUE(large);
  ASSERT_EQ(large->tasks.size(), 1u);
  EXPECT_EQ(large->tasks[0].data.size(), big.size());
}

TEST_F(RunnerTest, SecretsInTheEnvironmentAreNotFilledIn) {
  // Overwrite is 1, so any value already set is replaced.
  setenv("KORVO_TEST_API_KEY", "sk-secret", 1);
  setenv("KORVO_TEST_GREETING", "hello", 1);
  auto r = runner_->RunJSON(
      Context(),
      R"({"workflow_id":"w","tasks":[{"id":"a","action_type":"ok","target":"[{{env.KORVO_TEST_API_KEY}}] {{env.KORVO_TEST_GREETING}}"}]})");
  // Unset right after the run, before an ASSERT can return early and leave the variables set for
  // later tests.
  unsetenv("KORVO_TEST_API_KEY");
  unsetenv("KORVO_TEST_GREETING");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tasks.size(), 1u);
  // The key-like variable resolves to empty while the greeting is filled, and the warning names
  // the variable that was held back.
  EXPECT_EQ(r->tasks[0].data, "[] hello");
  EXPECT_NE(r->tasks[0].warning.find("KORVO_TEST_API_KEY"), std::string::npos)
      << r->tasks[0].warning;
}

}  // namespace
}  // namespace korvo::runtime
