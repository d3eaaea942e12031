/*
 * Tests workflow checks. Validate refuses with the first problem as a "korvo/schema:" message and
 * gives steps without routing a link to the next step in the list. Prepare also checks that every
 * next reference names a task, fills in missing details and leaves notes in Healed. The step
 * helper builds a Task from id, kind, target and an optional JSON payload. Further cases cover
 * looking up tasks and checking a kind name.
 */
#include <gtest/gtest.h>

#include "schema/workflow.h"

namespace korvo::schema {
namespace {

using nlohmann::json;

// The payload defaults to JSON null, which stands for no payload.
Task step(std::string id, std::string kind, std::string target, json payload = nullptr) {
  return Task{.id = std::move(id),
              .action_type = std::move(kind),
              .target = std::move(target),
              .payload = std::move(payload)};
}

TEST(Validate, RefusesWithTheFirstProblem) {
  // The same refusal applies whether the AI step's answer or one of its fields, with or without
  // spaces, forms the host of a web or browser step.
  const std::string kAIWarning =
      R"(korvo/schema: step "go" would go to a web address taken from the AI step "ask_ai". A web page can trick an AI into giving an attacker's address, so the site must be written in the recipe itself (the AI may fill in words after it, like https://example.com/?q={{ask_ai}}))";
  const Task ask = step("ask_ai", "ai_call", "local", {{"prompt", "name a site"}});
  // Targets are trimmed and compared without case. " StdOut " is refused as a file, "  " counts as
  // missing, a scheme in capitals passes and a {{placeholder}} counts as an address. A checkpoint
  // on a dotted name is refused with a lower-cased suggestion, while a plain service name passes.
  // An AI answer after the host passes, as does another step's answer in the host. A prompt asking
  // the AI to search is refused unless it hands over a page through a placeholder or a full stop
  // ends the request. ai_call targets are matched without case, so "Local" passes.
  struct Case {
    std::string name;
    std::string workflow_id;
    std::vector<Task> tasks;
    std::string want;  // "" means valid
  } const cases[] = {
      {"no id", "", {step("a", "notify", "stdout")}, "korvo/schema: workflow_id is required"},
      {"no tasks", "w", {}, R"(korvo/schema: workflow "w" has no tasks)"},
      {"task without id",
       "w",
       {step("a", "notify", "x"), step("", "notify", "x")},
       "korvo/schema: task[1] missing id"},
      {"duplicate",
       "w",
       {step("a", "notify", "x"), step("a", "notify", "x")},
       R"(korvo/schema: duplicate task id "a")"},
      {"no kind", "w", {step("a", "", "x")}, R"(korvo/schema: task "a" missing action_type)"},
      {"transform needs no target", "w", {step("t", "transform", "")}, ""},
      {"notify needs one",
       "w",
       {step("n", "notify", "  ")},
       R"(korvo/schema: task "n" missing target)"},
      {"file step to stdout",
       "w",
       {step("f", "file_op", " StdOut ")},
       R"(korvo/schema: step "f" is a file step but has no file: "stdout" is not a file path)"},
      {"bare site for the web",
       "w",
       {step("h", "http_request", "example.com/x")},
       R"(korvo/schema: step "h" is a web step but "example.com/x" is not a web address)"},
      {"placeholder address passes", "w", {step("h", "http_request", "{{url}}")}, ""},
      {"scheme in capitals passes", "w", {step("h", "http_request", "HTTPS://example.com")}, ""},
      {"checkpoint on a bare domain",
       "w",
       {step("c", "human_checkpoint", "Mail.Example.COM")},
       R"(korvo/schema: step "c" waits for a person on "Mail.Example.COM", which looks like a site but is not a full web address. Use the full address, for example https://mail.example.com/)"},
      {"checkpoint on a service name", "w", {step("c", "human_checkpoint", "gmail")}, ""},
      {"checkpoint on a full address",
       "w",
       {step("c", "human_checkpoint", "https://mail.example.com/")},
       ""},
      {"site from the AI",
       "w",
       {ask, step("go", "http_request", "https://{{ask_ai}}/x")},
       kAIWarning},
      {"site from an AI field",
       "w",
       {ask, step("go", "browser_op", "{{ ask_ai.url }}")},
       kAIWarning},
      {"AI words in the query",
       "w",
       {ask, step("go", "http_request", "https://duckduckgo.com/html/?q={{ask_ai}}")},
       ""},
      {"site from a non-AI step",
       "w",
       {step("prev", "notify", "stdout"), step("go", "http_request", "https://{{prev}}/x")},
       ""},
      {"AI asked to search",
       "w",
       {step("s", "ai_call", "local", {{"prompt", "Search Google for cheap flights"}})},
       R"(korvo/schema: step "s" asks the AI to search the web, but an AI step cannot go online; it would make the results up. First fetch the search page with an http_request step (for example https://html.duckduckgo.com/html/?q=your+words), then give its text to the AI with {{that_step}})"},
      {"AI given the page",
       "w",
       {step("s", "ai_call", "local", {{"prompt", "Search the web results in {{page}}"}})},
       ""},
      {"AI search stopped by a full stop",
       "w",
       {step("s", "ai_call", "local", {{"prompt", "Search. Then summarise what google said"}})},
       ""},
      {"AI without a prompt", "w", {step("s", "ai_call", "Local")}, ""},
      {"not an AI",
       "w",
       {step("s", "ai_call", "chatgpt")},
       R"(korvo/schema: step "s" asks an AI called "chatgpt", which is not an AI. Use target "local" (the AI on this PC), "openrouter" or "gemini". To open a web page use http_request; for a sign-in or CAPTCHA a person must do, use human_checkpoint with the page's address as the target)"},
      {"unknown kind is left to the runner", "w", {step("x", "teleport", "here")}, ""},
  };
  // Each case builds a new Workflow. A Status converts to true when valid, so a valid case
  // compares "" with want.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workflow wf{.workflow_id = c.workflow_id, .tasks = c.tasks};
    Status st = wf.Validate();
    EXPECT_EQ(st ? "" : st.error(), c.want);
  }
}

TEST(Validate, LinksStepsInOrderAndChecksEveryReference) {
  Workflow wf{
      .workflow_id = "w",
      .tasks = {step("a", "notify", "x"), step("b", "notify", "x"), step("c", "notify", "x")}};
  wf.tasks[1].next = Next{};  // all members empty counts as no routing
  ASSERT_TRUE(wf.Validate());
  // Each step without routing is sent to the following one through Always. The last step gets
  // none.
  EXPECT_EQ(wf.tasks[0].next, (Next{.Always = "b"}));
  EXPECT_EQ(wf.tasks[1].next, (Next{.Always = "c"}));
  EXPECT_FALSE(wf.tasks[2].next.has_value());

  Workflow routed{.workflow_id = "w",
                  .tasks = {step("a", "notify", "x"), step("b", "notify", "x")}};
  routed.tasks[0].next = Next{.OnFailure = "b"};
  ASSERT_TRUE(routed.Validate());
  // A step with its own routing keeps it. No Always link to the next step is added beside
  // OnFailure.
  EXPECT_EQ(routed.tasks[0].next, (Next{.OnFailure = "b"}));  // kept as given

  Workflow broken{.workflow_id = "w", .tasks = {step("a", "notify", "x")}};
  // A step that routes to itself passes; only the unknown name "gone" is reported.
  broken.tasks[0].next = Next{.OnSuccess = "a", .OnFailure = "gone"};
  Status st = broken.Prepare();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), R"(korvo/schema: task "a" next references unknown task "gone")");
}

TEST(Validate, WarnsAboutItemOutsideLoops) {
  Workflow wf{
      .workflow_id = "w",
      .tasks = {
          step("a", "file_op", "{{ item_name }}"),
          step("b", "notify", "stdout", {{"message", "n={{item_number}} {{item}}"}}),
          step("loop", "for_each", "{{item}}"),
          step("inner", "invoke_recipe", "r", {{"steps", {{{"id", "x"}, {"target", "{{item}}"}}}}}),
          step("c", "notify", "stdout", {{"message", "{{items}}"}}),
      }};
  // Only "a" and "b" warn. {{ item_name }} with spaces and {{item_number}} count as {{item}},
  // while "loop" is the for_each itself. The {{item}} nested in the steps of "inner" brings no
  // warning, and {{items}} is another name.
  std::vector<std::string> want = {
      R"(step "a": {{item}} only works inside a for_each step or a drop-folder recipe.)",
      R"(step "b": {{item}} only works inside a for_each step or a drop-folder recipe.)",
  };
  EXPECT_EQ(wf.warnItemPlaceholders(), want);
  // Prepare gives file step "a" the "read" operation and points the unknown {{items}} of "c" at
  // the answer of the step before it, "inner".
  ASSERT_TRUE(wf.Prepare());
  // Warnings are notes, not failures; they follow the healing notes ({{items}} names no step).
  const std::vector<std::string> healed = {
      R"(step "a": no file operation given, using "read")",
      R"(step "c": nothing is called "items"; it now uses the answer of "inner")",
      want[0],
      want[1],
  };
  EXPECT_EQ(wf.Healed, healed);

  // A trigger starting with a folder: prefix, here in mixed case and after a space, makes this a
  // drop-folder recipe, so no step warns.
  wf.tasks[0].trigger = " Folder:C:/In|*.pdf";
  EXPECT_TRUE(wf.warnItemPlaceholders().empty());
}

TEST(Workflow, LookupsAndKindCheck) {
  Workflow wf{.workflow_id = "w", .tasks = {step("a", "notify", "x"), step("b", "notify", "y")}};
  auto b = wf.TaskByID("b");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->target, "y");
  // TaskByID matches case-sensitively, so "B" is not found.
  EXPECT_EQ(wf.TaskByID("B").error(), R"(korvo/schema: task "B" not found in workflow "w")");
  EXPECT_EQ((*wf.FirstTask())->id, "a");
  EXPECT_EQ(Workflow{.workflow_id = "e"}.FirstTask().error(),
            R"(korvo/schema: workflow "e" has no tasks)");

  // Kind names are matched without case, but "file-op" with a hyphen and the empty name are
  // unknown.
  EXPECT_TRUE(ValidateActionType("FILE_OP"));
  EXPECT_TRUE(ValidateActionType("gui_op"));
  EXPECT_EQ(ValidateActionType("file-op").error(),
            R"(korvo/schema: unknown action_type "file-op")");
  EXPECT_EQ(ValidateActionType("").error(), R"(korvo/schema: unknown action_type "")");
}

}  // namespace
}  // namespace korvo::schema
