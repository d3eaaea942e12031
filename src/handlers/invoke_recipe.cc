// The invoke_recipe step.
#include "handlers/invoke_recipe.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "handlers/for_each.h"
#include "handlers/path_failure.h"
#include "pathguard/pathguard.h"
#include "sysutil/files.h"
#include "sysutil/filetime.h"
#include "sysutil/fspath.h"
#include "workspace/workspace.h"

namespace korvo::handlers {
namespace {

Output fail(std::string message) { return {.Success = false, .Error = std::move(message)}; }

// Whether the resolved path lies inside the saved-recipe folders (their links followed).
bool isSavedRecipe(const std::string& resolved) {
  std::error_code ec;
  const std::filesystem::path recipes =
      std::filesystem::weakly_canonical(sysutil::ToPath(workspace::RecipesDir()), ec);
  if (ec || recipes.empty()) return false;
  const std::filesystem::path file = sysutil::ToPath(resolved);
  auto [r, f] = std::mismatch(recipes.begin(), recipes.end(), file.begin(), file.end());
  return r == recipes.end() && f != file.end();
}

}  // namespace

Output InvokeRecipeHandler::Execute(const Context& ctx, schema::Task task,
                                    PipelineContext& /*pc*/) {
  if (!Exec) return fail("invoke_recipe: executor not wired (internal error)");
  if (ctx.Depth() > kNestingLimit - 1) {
    return fail(base::Sprintf(
        "invoke_recipe: nesting limit of %d reached — a recipe is probably invoking itself, or two recipes invoke each other",
        kNestingLimit));
  }
  const Context inner = ctx.WithDepth(ctx.Depth() + 1);

  const std::string& target = task.target;
  if (target.empty()) return fail("invoke_recipe: target path is required");
  auto checked = pathguard::CheckPath(target, pathguard::PathUse::kRead);
  if (!checked) return pathRefusal(checked.error(), "invoke_recipe:");

  // A recipe that came into being during this run (downloaded, written by a step) has been seen
  // by no one; it must not run unseen.
  if (const auto started = ctx.RunStarted(); started && !isSavedRecipe(*checked)) {
    auto changed = sysutil::FileChangeTime(*checked);
    if (changed && *changed >= *started) {
      return fail(base::Sprintf(
          "invoke_recipe: %q was written or changed while this run was going on, so it is not run: a recipe that arrives during a run (a download, a file a step wrote) has to be looked at first. Save it as a recipe, or run it on its own",
          target));
    }
  }

  // Recipe files are small; the same cap as for a recipe file named on the command line.
  auto content = sysutil::ReadWhole(*checked, std::int64_t{16} << 20);
  if (!content) {
    return fail(base::Sprintf("invoke_recipe: read %q: %v", target, content.error().message));
  }

  RecipeRun run = Exec(inner, *content, {});
  if (!run.error.empty()) return fail("invoke_recipe: " + run.error);
  Output out{.Success = run.success, .Data = run.result_json};
  if (!run.success) out.Error = "invoke_recipe: " + firstFailure(run.result_json);
  if (auto parsed = base::ParseJSON(run.result_json); parsed && parsed->is_object()) {
    if (const nlohmann::json* id = base::FindMember(*parsed, "workflow_id");
        id && id->is_string()) {
      out.Meta = {{"sub_workflow_id", *id}};
    }
  }
  return out;
}

}  // namespace korvo::handlers
