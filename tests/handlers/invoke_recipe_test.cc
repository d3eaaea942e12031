#include "handlers/invoke_recipe.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "handlers/file_op/file_op.h"
#include "handlers/transform.h"
#include "runtime/runner.h"
#include "support/fakes.h"
#include "support/sandbox.h"
#include "workspace/workspace.h"

namespace korvo::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A runner with the file, transform and sub-recipe steps; its executor notes the deepest level
// it was asked to run at. "rewrite" copies a file onto itself, as a download would replace it.
class InvokeRecipeTest : public test::FileSandbox {
 protected:
  void SetUp() override {
    FileSandbox::SetUp();
    registry_ = std::make_shared<Registry>();
    registry_->Register("file_op", std::make_shared<FileOpHandler>());
    registry_->Register("transform", std::make_shared<TransformHandler>());
    registry_->Register("rewrite", std::make_shared<test::FuncHandler>(
                                       [](const Context&, const schema::Task& t, PipelineContext&) {
                                         auto text = Slurp(t.target);
                                         std::ofstream(t.target, std::ios::binary) << *text;
                                         return Output{.Success = true};
                                       }));
    runner_ = std::make_unique<runtime::Runner>(registry_, nullptr);
    RecipeExecutor inner = runtime::MakeRecipeExecutor(*runner_);
    exec_ = [this, inner](const Context& ctx, std::string_view recipe, const RunInputs& in) {
      int seen = deepest_;
      while (ctx.Depth() > seen && !deepest_.compare_exchange_weak(seen, ctx.Depth())) {
      }
      ++calls_;
      return inner(ctx, recipe, in);
    };
    registry_->Register("invoke_recipe", std::make_shared<InvokeRecipeHandler>(exec_));
  }

  // Files written by the test must be older than the run that reads them: file times tick in
  // steps of a few milliseconds.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  runtime::RunResult run(const json& tasks) {
    auto r = runner_->RunJSON(
        Context(), base::WriteJSON(json{{"workflow_id", "top"}, {"tasks", tasks}}));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : runtime::RunResult{};
  }

  static json invoke(const std::string& path) {
    return {{"id", "call"}, {"action_type", "invoke_recipe"}, {"target", path}};
  }

  std::shared_ptr<Registry> registry_;
  std::unique_ptr<runtime::Runner> runner_;
  RecipeExecutor exec_;
  std::atomic<int> deepest_ = 0;
  std::atomic<int> calls_ = 0;
};

TEST_F(InvokeRecipeTest, RunsARecipeFileAsOneStep) {
  Put("sub.json",
      R"({"workflow_id":"sub","tasks":[{"id":"up","action_type":"transform","payload":{"operation":"uppercase","data":"done"}}]})");
  Put("failing.json",
      R"({"workflow_id":"failing","tasks":[{"id":"read","action_type":"file_op","target":")" +
          P("missing.txt") + R"(","payload":{"operation":"read"}}]})");
  Put("broken.json", "this is not a recipe");
  settle();

  test::FakePipelineContext pc;
  InvokeRecipeHandler h(exec_);
  Output ok = h.Execute(Context(), test::MakeTask("invoke_recipe", P("sub.json")), pc);
  EXPECT_TRUE(ok.Success) << ok.Error;
  EXPECT_TRUE(ok.Error.empty());
  EXPECT_EQ(ok.Meta["sub_workflow_id"], "sub");
  EXPECT_NE(ok.Data.find(R"("task_id":"up","success":true,"data":"DONE")"), std::string::npos)
      << ok.Data;

  // A failed sub-run says why, and still hands over its whole result.
  Output failed = h.Execute(Context(), test::MakeTask("invoke_recipe", P("failing.json")), pc);
  EXPECT_FALSE(failed.Success);
  EXPECT_TRUE(failed.Error.starts_with("invoke_recipe: read: file_op/read: ")) << failed.Error;
  EXPECT_EQ(failed.Meta["sub_workflow_id"], "failing");
  EXPECT_NE(failed.Data.find(R"("workflow_id":"failing","success":false)"), std::string::npos);

  struct Case {
    const char* name;
    std::string target;
    std::string error;  // the start of the message
  } const cases[] = {
      {"no target", "", "invoke_recipe: target path is required"},
      {"missing", P("nope.json"),
       "invoke_recipe: read \"" + P("nope.json") + "\": open " + P("nope.json") +
           ": No such file or directory"},
      {"not a recipe", P("broken.json"), "invoke_recipe: korvo/runner: parse workflow: "},
      {"outside the allowed places", sandbox_ + "/outside/x.json", "invoke_recipe: \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = h.Execute(Context(), test::MakeTask("invoke_recipe", c.target), pc);
    EXPECT_FALSE(out.Success);
    EXPECT_TRUE(out.Error.starts_with(c.error)) << out.Error;
  }
  InvokeRecipeHandler unwired(nullptr);
  EXPECT_EQ(unwired.Execute(Context(), test::MakeTask("invoke_recipe", P("sub.json")), pc).Error,
            "invoke_recipe: executor not wired (internal error)");
}

TEST_F(InvokeRecipeTest, ARecipeCallingItselfStopsAtTheNestingLimit) {
  Put("self.json", base::WriteJSON(json{{"workflow_id", "self"},
                                        {"tasks", json::array({invoke(P("self.json"))})}}));
  settle();
  runtime::RunResult r = run(json::array({invoke(P("self.json"))}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(deepest_, 8);  // runs at depths 1 to 8 were started, none deeper
  EXPECT_EQ(calls_, 8);
  ASSERT_EQ(r.tasks.size(), 1u);
  EXPECT_TRUE(r.tasks[0].error.starts_with("invoke_recipe: call: invoke_recipe: call: "))
      << r.tasks[0].error;
  // The innermost level reports the limit; each level above carries it in its result.
  const std::string limit =
      "invoke_recipe: nesting limit of 8 reached — a recipe is probably invoking itself, or two recipes invoke each other";
  std::string nested = r.tasks[0].data;
  int levels = 0;
  while (true) {
    auto parsed = base::ParseJSON(nested);
    ASSERT_TRUE(parsed) << nested;
    const json& task = (*parsed)["tasks"][0];
    ++levels;
    if (!task.contains("data")) {
      EXPECT_EQ(task["error"], limit);
      break;
    }
    nested = task["data"].get<std::string>();
  }
  EXPECT_EQ(levels, 8);
}

TEST_F(InvokeRecipeTest, ARecipeThatArrivedDuringTheRunIsNotRun) {
  const std::string sub =
      R"({"workflow_id":"sub","tasks":[{"id":"t","action_type":"transform","payload":{"operation":"trim","data":"ran"}}]})";
  // A step writes a recipe file, the next one asks to run it.
  runtime::RunResult written = run(json::array(
      {{{"id", "save"}, {"action_type", "file_op"}, {"target", P("fresh.json")},
        {"payload", {{"operation", "write"}, {"content", sub}}}},
       invoke(P("fresh.json"))}));
  EXPECT_FALSE(written.success);
  ASSERT_EQ(written.tasks.size(), 2u);
  EXPECT_EQ(written.tasks[1].error,
            "invoke_recipe: \"" + P("fresh.json") +
                "\" was written or changed while this run was going on, so it is not run: a recipe that arrives during a run (a download, a file a step wrote) has to be looked at first. Save it as a recipe, or run it on its own");
  EXPECT_EQ(calls_, 0);

  // The same holds for a file that was there before but replaced during the run, and for a sub-run
  // of a sub-run: the outermost run's start counts. A saved recipe may be replaced, as the
  // person saves recipes while others run.
  Put("old.json", sub);
  const std::string saved_dir = workspace::RecipesDir() + "/personal";
  fs::create_directories(saved_dir);
  std::ofstream(saved_dir + "/saved.json") << sub;
  Put("outer.json", base::WriteJSON(json{{"workflow_id", "outer"},
                                         {"tasks", json::array({invoke(P("old.json"))})}}));
  settle();
  struct Case {
    const char* name;
    std::string touched;
    std::string invoked;
    bool ok;
  } const cases[] = {
      {"untouched", P("outer.json"), P("old.json"), true},
      {"replaced", P("old.json"), P("old.json"), false},
      {"replaced, run from a sub-run", P("old.json"), P("outer.json"), false},
      {"saved recipe replaced", saved_dir + "/saved.json", saved_dir + "/saved.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    runtime::RunResult r = run(json::array(
        {{{"id", "rewrite"}, {"action_type", "rewrite"}, {"target", c.touched}},
         invoke(c.invoked)}));
    EXPECT_EQ(r.success, c.ok) << r.error;
  }
}

}  // namespace
}  // namespace korvo::handlers
