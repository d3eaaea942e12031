/*
 * Checks the strict JSON reader for workflow recipes, the writer, and the tolerant loader that
 * repairs misplaced step fields. ParseWorkflow returns a workflow or an error that names the
 * offending member. WriteWorkflow serializes, with an optional indent. UnmarshalWorkflow fills a
 * caller's Workflow and records each repair as a note in Healed. Members are looked up by their
 * exact key first, then by a key that differs only in letter case, and a null value leaves a
 * member at its default.
 */
#include "schema/workflow.h"

#include <gtest/gtest.h>

namespace korvo::schema {
namespace {

using nlohmann::json;

// Keys such as "Workflow_ID", "STRICT_TEMPLATES", "Action_Type" and "Log" can only be matched by
// case folding, while "unknown" and "other" show that extra keys are ignored without failing the
// parse.
TEST(ParseWorkflow, ReadsMembersByExactThenFoldedKeys) {
  auto wf = ParseWorkflow(R"({
    "Workflow_ID": "daily", "description": "d", "required_auth": ["gmail", null],
    "STRICT_TEMPLATES": true, "unknown": [1, 2],
    "tasks": [
      {"id": "a", "Action_Type": "notify", "target": "stdout", "payload": {"message": "hi"},
       "output": {"store_as": "x", "Log": true}, "next": "b", "retries": 2, "run_if": "1 == 1",
       "trigger": "manual", "auth": "gmail"},
      {"id": "b", "action_type": "transform", "next": {"on_success": "a", "other": 1}},
      {"id": "c", "action_type": "notify", "target": null, "next": null, "payload": null},
      null
    ]})");
  ASSERT_TRUE(wf) << wf.error();
  EXPECT_EQ(wf->workflow_id, "daily");
  EXPECT_TRUE(wf->strict_templates);
  // A null element of required_auth reads as an empty string rather than being dropped, so the
  // list keeps both entries.
  EXPECT_EQ(wf->required_auth, (std::vector<std::string>{"gmail", ""}));
  ASSERT_EQ(wf->tasks.size(), 4u);
  const Task& a = wf->tasks[0];
  EXPECT_EQ(a.action_type, "notify");
  EXPECT_EQ(a.payload, json({{"message", "hi"}}));
  EXPECT_EQ(a.output, (Output{.store_as = "x", .log = true}));
  // A plain string under next becomes the Always route, an object (task b) fills the named routes,
  // and a null next (task c) leaves the optional empty.
  EXPECT_EQ(a.next, (Next{.Always = "b"}));
  EXPECT_EQ(a.retries, 2);
  EXPECT_EQ(a.auth, "gmail");
  EXPECT_EQ(wf->tasks[1].next, (Next{.OnSuccess = "a"}));
  EXPECT_FALSE(wf->tasks[2].next.has_value());
  EXPECT_TRUE(wf->tasks[2].payload.is_null());
  // A null entry in tasks still yields a step equal to a default-constructed Task, which is why
  // the count is four and not three.
  EXPECT_EQ(wf->tasks[3], Task{});
}

TEST(ParseWorkflow, ExactKeyWinsOverFoldedOne) {
  // "ID_X" does not fold to workflow_id, and the exactly spelled key wins even though the folded
  // "WORKFLOW_ID" comes after it.
  auto wf = ParseWorkflow(R"({"ID_X": 1, "workflow_id": "exact", "WORKFLOW_ID": "folded"})");
  ASSERT_TRUE(wf) << wf.error();
  EXPECT_EQ(wf->workflow_id, "exact");
}

// Of keys that differ only in letter case, the one that comes last in the text wins, whatever the
// byte order of their spellings; a key spelled exactly like the member still comes first.
TEST(ParseWorkflow, LastFoldedKeyInTheTextWins) {
  struct Case {
    const char* json;
    const char* want_id;      // the recipe's workflow_id
    const char* want_target;  // its first step's target
  } const cases[] = {
      {R"({"WORKFLOW_ID":"y","Workflow_Id":"x","tasks":[{"TARGET":"a","Target":"b"}]})", "x", "b"},
      {R"({"Workflow_Id":"x","WORKFLOW_ID":"y","tasks":[{"Target":"b","TARGET":"a"}]})", "y", "a"},
      {R"({"WorkFlow_ID":"1","workflow_ID":"2","WORKFLOW_id":"3","tasks":[{"tArGeT":"c"}]})", "3",
       "c"},
      {R"({"Workflow_Id":"x","workflow_id":"exact","WORKFLOW_ID":"y","tasks":[{"target":"t","TARGET":"u"}]})",
       "exact", "t"},
  };
  // Traced: in the first case "Workflow_Id" follows "WORKFLOW_ID", so the id is "x". The second
  // reverses the order and gives "y". In the fourth, the exact "workflow_id" and "target" win over
  // folded spellings on either side of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto wf = ParseWorkflow(c.json);
    ASSERT_TRUE(wf) << wf.error();
    EXPECT_EQ(wf->workflow_id, c.want_id);
    ASSERT_EQ(wf->tasks.size(), 1u);
    EXPECT_EQ(wf->tasks[0].target, c.want_target);
  }
  // Steps and their output and routing records follow the same rule; the payload is kept whole.
  auto wf = ParseWorkflow(R"({"workflow_id":"w","tasks":[{"id":"a","OUTPUT":{"STORE_AS":"p","Store_As":"q"},
      "Next":{"ON_SUCCESS":"s1","On_Success":"s2"},"PAYLOAD":{"K":1},"Payload":{"k":2,"K":3}}]})");
  ASSERT_TRUE(wf) << wf.error();
  ASSERT_EQ(wf->tasks.size(), 1u);
  EXPECT_EQ(wf->tasks[0].output.store_as, "q");
  EXPECT_EQ(wf->tasks[0].next, (Next{.OnSuccess = "s2"}));
  EXPECT_EQ(wf->tasks[0].payload, json({{"k", 2}, {"K", 3}}));
}

// Each case makes the whole parse fail. The error must contain the dotted path of the bad member
// or, for a top-level value that is not an object, the kind of value found.
TEST(ParseWorkflow, WrongKindsMakeTheRecipeUnreadable) {
  struct Case {
    const char* json;
    const char* detail;  // part of the error
  } const cases[] = {
      {R"({"tasks": [{"id": 5}]})", "tasks[0].id"},
      {R"({"tasks": [{"retries": "2"}]})", "tasks[0].retries"},
      {R"({"tasks": [{"retries": 1.5}]})", "number 1.5"},
      {R"({"tasks": [{"retries": 2.0}]})", "tasks[0].retries"},
      {R"({"tasks": [{"payload": [1]}]})", "tasks[0].payload"},
      {R"({"tasks": [{"next": 3}]})", "tasks[0].next"},
      {R"({"tasks": [{"next": ["a"]}]})", "tasks[0].next"},
      {R"({"tasks": [{"next": true}]})", "tasks[0].next"},
      {R"({"tasks": [{"next": {"on_success": 1}}]})", "tasks[0].next.on_success"},
      {R"({"tasks": [{"output": {"log": "yes"}}]})", "tasks[0].output.log"},
      {R"({"tasks": {"id": "a"}})", "tasks"},
      {R"({"strict_templates": "true"})", "strict_templates"},
      {R"([{"workflow_id": "x"}])", "array"},
      {R"("text")", "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto wf = ParseWorkflow(c.json);
    ASSERT_FALSE(wf);
    EXPECT_NE(wf.error().find(c.detail), std::string::npos) << wf.error();
  }
}

// Both readers must give the same verdict on every input. A failure must carry non-empty text, and
// UnmarshalWorkflow must then leave the target's workflow_id empty.
TEST(ParseWorkflow, HostileBytesEndInASentenceOrARecipe) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"blank", " \n\t ", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"workflow_id\":\"x\"}", false},
      {"invalid UTF-8 in a string", "{\"workflow_id\":\"caf\xE9\"}", true},
      {"NUL byte", std::string("{\"workflow_id\":\"a\0b\"}", 21), false},
      {"NUL after the value", std::string("{}\0", 3), false},
      {"a megabyte of brackets", std::string(1 << 20, '['), false},
      {"deep nesting", std::string(20000, '[') + std::string(20000, ']'), false},
      {"a megabyte string", "{\"workflow_id\":\"" + std::string(1 << 20, 'x') + "\"}", true},
      {"trailing text", "{} {}", false},
      {"null", "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wf = ParseWorkflow(c.text);
    EXPECT_EQ(wf.has_value(), c.ok);
    if (!wf) {
      EXPECT_FALSE(wf.error().empty());
    }
    Workflow tolerant;
    Status st = UnmarshalWorkflow(c.text, tolerant);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(tolerant.workflow_id, "");
    }
  }
  auto latin1 = ParseWorkflow("{\"workflow_id\":\"caf\xE9\"}");
  ASSERT_TRUE(latin1);
  // The lone 0xE9 byte is not valid UTF-8. It is replaced by the three-byte encoding of U+FFFD
  // rather than rejected.
  EXPECT_EQ(latin1->workflow_id, "caf\xEF\xBF\xBD");
}

TEST(WriteWorkflow, KeepsDeclaredOrderAndLeavesOutEmptyMembers) {
  Workflow wf;
  wf.workflow_id = "w";
  wf.Healed = {"not written"};
  Task a{.id = "a", .action_type = "http_request", .target = "https://x/?a=1&b=<2>"};
  a.payload = json{{"zeta", 1}, {"alpha", {{"b", 2.5}, {"a", 9007199254740993}}}};
  a.next = Next{.OnSuccess = "b"};
  a.retries = 1;
  Task b{.id = "b", .action_type = "notify", .target = "stdout"};
  b.output.store_as = "s";
  b.next = Next{.Always = "a"};
  wf.tasks = {a, b};
  EXPECT_EQ(
      WriteWorkflow(wf),
      R"({"workflow_id":"w","tasks":[{"id":"a","trigger":"","action_type":"http_request","target":"https://x/?a=1\u0026b=\u003c2\u003e","payload":{"alpha":{"a":9007199254740993,"b":2.5},"zeta":1},"output":{},"next":{"on_failure":"","on_success":"b"},"retries":1},{"id":"b","trigger":"","action_type":"notify","target":"stdout","output":{"store_as":"s"},"next":"a"}]})");

  Workflow empty{
      .workflow_id = "e", .description = "d", .required_auth = {"k"}, .strict_templates = true};
  // An empty description, auth list and false strict flag would be left out, but tasks with no
  // steps is written as null. Indent 2 puts each member on its own line.
  EXPECT_EQ(WriteWorkflow(empty, 2),
            "{\n  \"workflow_id\": \"e\",\n  \"description\": \"d\",\n  \"required_auth\": [\n"
            "    \"k\"\n  ],\n  \"strict_templates\": true,\n  \"tasks\": null\n}");
}

TEST(WriteWorkflow, ReadsBackWhatItWrote) {
  const char* text =
      R"({"workflow_id":"r","tasks":[{"id":"a","trigger":"schedule:0 8 * * *","action_type":"file_op","target":"C:/out/a.txt","payload":{"big":12345678901234567,"content":"é ✓","n":[1,2.5,null,true]},"auth":"k","output":{"store_as":"x","write_file":"f","pass_to_next":true,"log":true},"next":{"on_failure":"a","on_success":""},"run_if":"{{x}} != ''","retries":3}]})";
  auto wf = ParseWorkflow(text);
  ASSERT_TRUE(wf) << wf.error();
  // The round trip is byte-identical only because the text is already in the writer's member order
  // and key order.
  EXPECT_EQ(WriteWorkflow(*wf), text);
}

TEST(UnmarshalWorkflow, MovesMisplacedStepFieldsWithNotes) {
  Workflow wf;
  // The "type" value keeps its spaces, while the "url" value is trimmed. A payload that is not an
  // object is replaced by the moved fields. A third step with an empty id moves nothing and adds
  // no note, and a missing id is named "<nil>".
  Status st = UnmarshalWorkflow(R"({"workflow_id": "imp", "tasks": [
      {"id": "get", "type": " http_request ", "url": " https://example.com ", "method": "GET",
       "headers": {"A": "b"}, "body": null},
      {"id": "w7", "action_type": "file_op", "path": "C:\\out\\a.txt", "action": "write",
       "content": "", "payload": "not an object"},
      {"id": "", "action_type": "notify", "target": "stdout", "type": "ignored"},
      {"action_type": "notify", "target": "  ", "url": "  ", "path": "x"}
    ]})",
                                wf);
  ASSERT_TRUE(st) << st.error();
  // Notes follow step order. Within a step the rename comes first, then the move into target, then
  // the payload moves in the order method, headers, body.
  EXPECT_EQ(wf.Healed, (std::vector<std::string>{
                           R"(step "get": renamed type to action_type)",
                           R"(step "get": moved url into target)",
                           R"(step "get": moved method into payload)",
                           R"(step "get": moved headers into payload)",
                           R"(step "get": moved body into payload)",
                           R"(step "w7": moved path into target)",
                           R"(step "w7": moved action into payload.operation)",
                           R"(step "w7": moved content into payload)",
                           R"(step "<nil>": moved path into target)",
                       }));
  ASSERT_EQ(wf.tasks.size(), 4u);
  EXPECT_EQ(wf.tasks[0].target, "https://example.com");
  EXPECT_EQ(wf.tasks[0].payload,
            json({{"method", "GET"}, {"headers", {{"A", "b"}}}, {"body", nullptr}}));
  EXPECT_EQ(wf.tasks[1].target, "C:/out/a.txt");
  EXPECT_EQ(wf.tasks[1].payload, json({{"operation", "write"}, {"content", ""}}));
  EXPECT_EQ(wf.tasks[2].action_type, "notify");  // type is only read when action_type is absent
  // Whitespace-only target and url count as empty, so path fills the target.
  EXPECT_EQ(wf.tasks[3].target, "x");

  // A step whose id is not text is named by its value.
  json numbered = {{"id", 7}, {"url", "https://a.example"}};
  std::vector<std::string> notes;
  // healTaskFieldMap works on a raw JSON step and writes the non-string id through its JSON text.
  healTaskFieldMap(numbered, notes);
  EXPECT_EQ(notes, (std::vector<std::string>{R"(step "7": moved url into target)"}));

  Workflow ok;
  // The raw backslashes in the path are kept as separators ("\n" does not become a newline) and
  // turned into slashes. The three notes are the rename, the path move and the content move.
  ASSERT_TRUE(UnmarshalWorkflow(
      R"({"workflow_id":"w","tasks":[{"id":"s","type":"file_op","path":"C:\Users\new.txt","content":"x"}]})",
      ok));
  ASSERT_EQ(ok.tasks.size(), 1u);
  EXPECT_EQ(ok.tasks[0].action_type, "file_op");
  EXPECT_EQ(ok.tasks[0].target, "C:/Users/new.txt");
  EXPECT_EQ(ok.tasks[0].payload, json({{"content", "x"}}));
  EXPECT_EQ(ok.Healed.size(), 3u);
}

TEST(UnmarshalWorkflow, EmptyIdIsNamedStepAndBrokenJSONFailsWithTheReadersText) {
  Workflow wf;
  ASSERT_TRUE(UnmarshalWorkflow(
      R"({"workflow_id":"w","tasks":[{"id":"","url":"https://a.example","payload":{"k":1}}]})",
      wf));
  // An empty id is named "step", not "<nil>", and an existing object payload is left as it was.
  EXPECT_EQ(wf.Healed, (std::vector<std::string>{R"(step "step": moved url into target)"}));
  EXPECT_EQ(wf.tasks[0].payload, json({{"k", 1}}));

  Workflow bad;
  bad.workflow_id = "stale";
  Status st = UnmarshalWorkflow(R"({"workflow_id": "w", "tasks": [)", bad);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
  // The failed read clears the earlier "stale" value rather than leaving a half-filled workflow.
  EXPECT_EQ(bad.workflow_id, "");
}

}  // namespace
}  // namespace korvo::schema
