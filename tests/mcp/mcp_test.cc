/*
 * Tests the line-based JSON-RPC server and its recipe tools end to end, from bytes on the wire to
 * files written in a sandbox. serveText drives ServeLines with a reader that hands out input in
 * small pieces and a writer that collects every response line. The MCPTest fixture builds a Server
 * whose runner comes from app::buildRunner and whose run table is a RunTable the fixture owns. Its
 * call helper sends one parsed request through handleRequest and reads the single response back
 * from its wire form. PauseTest swaps in a runner whose run_script step broadcasts checkpoint
 * events and then blocks on a promise, so a run can be seen answering PAUSED and finishing later.
 */
#include "mcp/mcp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/builders.h"
#include "authoring/recipe_help.h"
#include "handlers/checkpoint/events.h"
#include "handlers/registry.h"
#include "mcp/mcp_runs.h"
#include "runtime/runner.h"
#include "support/fakes.h"
#include "support/sandbox.h"
#include "workspace/workspace.h"

namespace korvo::mcp {
namespace {

using nlohmann::json;

// Feeds input to the line server in pieces of `piece` bytes and gives every line it wrote.
std::vector<std::string> serveText(const Server& server, const std::string& input,
                                   std::size_t piece = 7) {
  // Shared by the reader across calls: the offset of the next byte of input to hand out.
  std::size_t at = 0;
  std::vector<std::string> lines;
  LineIO io{.read = [&](char* buf, std::size_t n) -> std::expected<std::size_t, int> {
              // Each read gives the smallest of the buffer size, the piece size and what is left.
              // For example, with a 4096-byte buffer, piece 7 and 3 bytes left, it gives 3. Once
              // everything is out it gives 0, which is this reader's only way of showing the end.
              // Small pieces make messages straddle reads, so line splitting across reads is
              // exercised.
              const std::size_t k = std::min({n, piece, input.size() - at});
              std::copy_n(input.data() + at, k, buf);
              at += k;
              return k;
            },
            .write =
                [&](std::string_view line) {
                  // Each response line is kept exactly as written, trailing newline included,
                  // which is why the expected lines below end in "\n". Returning true means no
                  // write ever fails here.
                  lines.emplace_back(line);
                  return true;
                }};
  // The lambdas hold references to locals, so lines is returned only after ServeLines has come
  // back.
  ServeLines(server, io);
  return lines;
}

// Each test gets a fresh sandbox with work/recipes created, a server built with the app's runner,
// and an empty RunTable, so run ids start again at run1.
class MCPTest : public test::FileSandbox {
 protected:
  void SetUp() override {
    FileSandbox::SetUp();
    // Saved recipes go under this directory: make_drop_folder's file shows up at
    // work/recipes/personal.
    std::filesystem::create_directories(sandbox_ + "/work/recipes");
    server_.runner = app::buildRunner();
    // The server keeps only a pointer to runs_. runs_ is declared before server_, so it is
    // destroyed after the server.
    server_.runs = &runs_;
  }

  // The response to one request, read back from its wire form; null when none was sent.
  json call(const json& request) {
    // The request is dumped to text and parsed back, so ParseRequest is exercised as well as the
    // handler.
    auto req = ParseRequest(request.dump());
    EXPECT_TRUE(req.has_value()) << request.dump();
    if (!req) return nullptr;
    std::vector<std::string> sent;
    handleRequest(*req, server_,
                  [&](const jsonRPCResponse& r) { sent.push_back(WriteResponse(r)); });
    // A request gets at most one response. A notification gets none, and then this returns null.
    EXPECT_LE(sent.size(), 1u);
    // The response is parsed back from WriteResponse's text, so checks see what a client would
    // get, including the id's type.
    return sent.empty() ? json(nullptr) : json::parse(sent[0]);
  }

  // Wraps the arguments unchecked in a tools/call with id 1, so tests can pass arguments of the
  // wrong type on purpose.
  json tool(const std::string& name, const json& args) {
    return call({{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", name}, {"arguments", args}}}});
  }
  // Only for responses that carry a result: the text of the first content item.
  static std::string text(const json& r) { return r["result"]["content"][0]["text"]; }
  // A result with no isError member counts as a success.
  static bool isError(const json& r) { return r["result"].value("isError", false); }

  // A one-task recipe named note whose step "write" writes content to path. It is returned as
  // text, because recipe_json must be a string.
  std::string writeRecipe(const std::string& path, const std::string& content) {
    return json{{"workflow_id", "note"},
                {"tasks",
                 {{{"id", "write"},
                   {"trigger", "manual"},
                   {"action_type", "file_op"},
                   {"target", path},
                   {"payload", {{"operation", "write"}, {"content", content}}}}}}}
        .dump();
  }

  RunTable runs_;
  Server server_;
};

// Each case feeds raw bytes through ServeLines and compares the exact response lines, so ids,
// error codes and key order are all pinned.
TEST_F(MCPTest, LinesAreReadOneMessageEach) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;  // exact response lines
  } const cases[] = {
      {"blank lines give nothing", "\n   \n\r\n", {}},
      {"a batch is refused",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
       "\n",
       {R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: batches of messages are not supported; send one JSON-RPC object per message"},"id":null})"
        "\n"}},
      {"a notification of an unknown method gets nothing",
       R"({"jsonrpc":"2.0","method":"what/ever"})"
       "\n",
       {}},
      {"the same with id 0 gets -32601 with id 0",
       R"({"jsonrpc":"2.0","method":"what/ever","id":0})"
       "\n",
       {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: what/ever"},"id":0})"
        "\n"}},
      {"and with id null, id null",
       R"({"jsonrpc":"2.0","method":"what/ever","id":null})"
       "\n",
       {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: what/ever"},"id":null})"
        "\n"}},
      {"two messages, the last without a line end, in order",
       R"({"jsonrpc":"2.0","id":"a","method":"ping"})"
       "\n"
       R"(  {"jsonrpc":"2.0","id":7,"method":"ping"}  )",
       {R"({"jsonrpc":"2.0","result":{},"id":"a"})"
        "\n",
        R"({"jsonrpc":"2.0","result":{},"id":7})"
        "\n"}},
      {"an invalid UTF-8 byte in a string reads as U+FFFD and goes back out as valid UTF-8",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\xff\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found: "
        "ping\ufffd\"},\"id\":1}\n"}},
      {"the initialized notification gets nothing",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n",
       {}},
  };
  // Every case runs against the same server_, but each gets its own serveText call and input.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serveText(server_, c.input), c.want);
  }
  // A broken line gets -32700 with id null and the reader's reason, and serving goes on.
  auto lines = serveText(server_, "{\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  ASSERT_EQ(lines.size(), 2u);
  json broken = json::parse(lines[0]);
  EXPECT_EQ(broken["error"]["code"], -32700);
  EXPECT_TRUE(broken["error"]["message"].get<std::string>().starts_with("Parse error: "));
  // The id must be present and null, not left out.
  EXPECT_TRUE(broken.contains("id") && broken["id"].is_null());
  EXPECT_FALSE(broken.contains("result"));
  EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n");
}

TEST_F(MCPTest, AnOverlongLineIsRefusedAndServingGoesOn) {
  // A line of kMaxLineBytes + 10 spaces, which is over the limit the error message names as 16
  // MiB.
  std::string input(kMaxLineBytes + 10, ' ');
  input += "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  // Pieces of 64 KiB keep this to about 256 reads. With the default 7 it would take more than two
  // million.
  auto lines = serveText(server_, input, 1 << 16);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"code\":-32700"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("longer than 16 MiB"), std::string::npos);
  EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":2}\n");
}

// A known protocolVersion is echoed back. An unknown one, one that is not a string, or null params
// all get 2025-11-25, the newest listed. Extra client capabilities change nothing.
TEST_F(MCPTest, InitializeAnswersTheVersionAskedForWhenKnown) {
  struct Case {
    json params;
    const char* want;
  } const cases[] = {
      {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {{{"protocolVersion", "2025-06-18"},
        {"capabilities", {{"roots", {{"x", 1}}}, {"new", true}}}},
       "2025-06-18"},
      {{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
      {{{"protocolVersion", "1999-01-01"}}, "2025-11-25"},
      {{{"protocolVersion", 5}}, "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json r = call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", c.params}});
    EXPECT_EQ(r["result"]["protocolVersion"], c.want);
    // The only capability announced is tools, as an empty object.
    EXPECT_EQ(r["result"]["capabilities"], json({{"tools", json::object()}}));
    EXPECT_EQ(r["result"]["serverInfo"],
              json({{"name", "Korvo-Tamsil (Quen Engine)"}, {"version", "2.0.0"}}));
    // The instructions text must point clients at list_recipes.
    EXPECT_NE(r["result"]["instructions"].get<std::string>().find("list_recipes"),
              std::string::npos);
  }
}

// Exactly eight tools, in a fixed order; the cases below pick tools by their index in that order.
TEST_F(MCPTest, ToolsAreListedInOrderWithTheirSchemas) {
  json r = call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  const json& tools = r["result"]["tools"];
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"validate_recipe", "run_recipe", "list_recipes",
                                             "run_saved_recipe", "recipe_status", "save_recipe",
                                             "make_drop_folder", "recipe_help"}));
  struct Case {
    std::size_t index;
    std::vector<std::string> required;  // empty: no "required" member
  } const cases[] = {{0, {"recipe_json"}},
                     {1, {"recipe_json"}},
                     {2, {}},
                     {3, {"name"}},
                     {4, {"run_id"}},
                     {5, {"name", "recipe_json"}},
                     {6, {"folder", "columns"}},
                     {7, {}}};
  // Every schema is an object schema, and each of its properties must carry both a type and a
  // description.
  for (const Case& c : cases) {
    const json& s = tools[c.index]["inputSchema"];
    SCOPED_TRACE(tools[c.index]["name"].get<std::string>());
    EXPECT_EQ(s["type"], "object");
    ASSERT_TRUE(s["properties"].is_object());
    for (const auto& [key, prop] : s["properties"].items()) {
      EXPECT_TRUE(prop.contains("type")) << key;
      EXPECT_TRUE(prop.contains("description")) << key;
    }
    // Tools with no required members take no arguments at all: list_recipes and recipe_help.
    if (c.required.empty()) {
      EXPECT_FALSE(s.contains("required"));
      EXPECT_TRUE(s["properties"].empty());
    } else {
      EXPECT_EQ(s["required"], json(c.required));
      for (const std::string& k : c.required) EXPECT_TRUE(s["properties"].contains(k)) << k;
    }
  }
  // The drop folder's spreadsheet is a workbook unless its name ends in .csv, and says so.
  const std::string drop = tools[6]["description"];
  // The description must name both the workbook form and the .csv rule.
  EXPECT_NE(drop.find(".xlsx"), std::string::npos);
  EXPECT_NE(drop.find(".csv file when the sheet name ends in .csv"), std::string::npos);
}

// Missing or null arguments count as an empty object. A wrong type gives -32602, with a message
// naming the field and the type received. A missing name gives -32602, and an unknown tool gives
// -32601. An unknown run is a tool result, not a protocol error.
TEST_F(MCPTest, ToolCallParamsAndArgumentsAreChecked) {
  struct Case {
    const char* name;
    json params;
    int code;             // 0: a tool result
    const char* message;  // the error's start, or the result text's start
  } const cases[] = {
      {"arguments missing count as {}", {{"name", "list_recipes"}}, 0, "No recipes are saved yet."},
      {"arguments null count as {}",
       {{"name", "list_recipes"}, {"arguments", nullptr}},
       0,
       "No recipes are saved yet."},
      {"arguments {}",
       {{"name", "list_recipes"}, {"arguments", json::object()}},
       0,
       "No recipes are saved yet."},
      {"arguments that are text",
       {{"name", "list_recipes"}, {"arguments", "x"}},
       -32602,
       "Invalid arguments: the arguments must be an object, not a string"},
      {"a flag that is text",
       {{"name", "run_recipe"}, {"arguments", {{"recipe_json", "{}"}, {"quiet", "yes"}}}},
       -32602,
       "Invalid arguments: quiet must be true or false, not a string"},
      {"a recipe that is an object",
       {{"name", "validate_recipe"}, {"arguments", {{"recipe_json", json::object()}}}},
       -32602,
       "Invalid arguments: recipe_json must be a string, not an object"},
      {"columns holding a number",
       {{"name", "make_drop_folder"}, {"arguments", {{"columns", {"a", 1}}}}},
       -32602,
       "Invalid arguments: columns must be an array of strings, not hold a number"},
      {"no name", {{"arguments", json::object()}}, -32602, "Invalid params: name is missing"},
      {"params that are a list", json::array(), -32602, "Invalid params: "},
      {"an unknown tool", {{"name", "format_disk"}}, -32601, "Method not found: tool format_disk"},
      {"the help", {{"name", "recipe_help"}}, 0, "HOW TO WRITE A RECIPE (Quen Engine)"},
      {"an unknown run",
       {{"name", "recipe_status"}, {"arguments", {{"run_id", " run404 "}}}},
       0,
       "No run called \"run404\" in this session."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses id 3, so the check below shows errors echo the request id too.
    json r = call({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", c.params}});
    EXPECT_EQ(r["id"], 3);
    // Protocol errors carry error and no result. Tool outcomes carry result, and their text start
    // is checked instead.
    if (c.code != 0) {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_FALSE(r.contains("result"));
      EXPECT_EQ(r["error"]["code"], c.code);
      EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(c.message)) << r.dump();
    } else {
      ASSERT_TRUE(r.contains("result")) << r.dump();
      EXPECT_TRUE(text(r).starts_with(c.message)) << text(r);
    }
  }
  // recipe_help gives RecipeHelp() word for word.
  EXPECT_EQ(text(tool("recipe_help", json::object())), authoring::RecipeHelp());
  // The unknown-run answer is flagged isError. The case above also shows run_id " run404 " is
  // trimmed before lookup.
  EXPECT_TRUE(isError(tool("recipe_status", {{"run_id", "run404"}})));
}

TEST_F(MCPTest, ValidateAnswersWithTheRepairedRecipe) {
  // Truncated JSON is a tool error whose text starts with "Invalid JSON: ", not a protocol error.
  json bad = tool("validate_recipe", {{"recipe_json", "{\"workflow_id\": "}});
  EXPECT_TRUE(isError(bad));
  EXPECT_TRUE(text(bad).starts_with("Invalid JSON: ")) << text(bad);

  json ok = tool("validate_recipe", {{"recipe_json", writeRecipe(P("a.txt"), "hi")}});
  EXPECT_FALSE(isError(ok));
  // The count reads "(1 tasks)": it is not made singular.
  EXPECT_EQ(text(ok), "✓ Recipe \"note\" is valid (1 tasks)");

  // A step name as models often write one: healed, and the repaired recipe given back is one
  // that needs no more repairs.
  json sloppy = {{"workflow_id", "note"},
                 {"tasks",
                  {{{"id", " Write Note! "},
                    {"action_type", "file_op"},
                    {"target", P("a.txt")},
                    {"payload", {{"operation", "write"}, {"content", "hi"}}}}}}};
  // The step id " Write Note! " becomes "Write_Note": trimmed, the space turned into an
  // underscore, and "!" dropped. This recipe also has no trigger.
  json healed = tool("validate_recipe", {{"recipe_json", sloppy.dump()}});
  EXPECT_FALSE(isError(healed));
  const std::string t = text(healed);
  ASSERT_TRUE(t.starts_with("✓ Valid after 1 repair(s): step 1 is now called \"Write_Note\".\n"))
      << t;
  const std::string marker = "(it is what will run):\n";
  const std::size_t at = t.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The repaired recipe after the marker is validated again. Passing with no repairs shows healing
  // settles in one pass.
  json again = tool("validate_recipe", {{"recipe_json", t.substr(at + marker.size())}});
  EXPECT_EQ(text(again), "✓ Recipe \"note\" is valid (1 tasks)");

  json unknown_kind =
      tool("validate_recipe",
           {{"recipe_json",
             R"({"workflow_id":"x","tasks":[{"id":"a","action_type":"teleport","target":"b"}]})"}});
  // An unknown action_type is refused rather than healed.
  EXPECT_TRUE(isError(unknown_kind)) << text(unknown_kind);
}

TEST_F(MCPTest, RunRecipeWritesTheFileAndAnswers) {
  json quiet =
      tool("run_recipe", {{"recipe_json", writeRecipe(P("out.txt"), "hello")}, {"quiet", true}});
  EXPECT_FALSE(isError(quiet)) << text(quiet);
  EXPECT_TRUE(text(quiet).starts_with("OK: this recipe ran 1 step(s)")) << text(quiet);
  EXPECT_EQ(Slurp(P("out.txt")), "hello");

  json full = tool("run_recipe", {{"recipe_json", writeRecipe(P("out2.txt"), "again")}});
  json result = json::parse(text(full));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["tasks"][0]["task_id"], "write");

  // A target under sandbox_/outside is refused, and the file is never created.
  json outside =
      tool("run_recipe", {{"recipe_json", writeRecipe(sandbox_ + "/outside/x.txt", "no")}});
  EXPECT_TRUE(isError(outside)) << text(outside);
  EXPECT_FALSE(std::filesystem::exists(sandbox_ + "/outside/x.txt"));

  // Text that is not a recipe fails with "Execution error: ".
  json unreadable = tool("run_recipe", {{"recipe_json", "not a recipe"}});
  EXPECT_TRUE(isError(unreadable));
  EXPECT_TRUE(text(unreadable).starts_with("Execution error: ")) << text(unreadable);
}

TEST_F(MCPTest, WithProofOnARunThatFinishedLeavesItsReceipt) {
  std::filesystem::create_directories(P("no-programs"));
  // PATH is pointed at an empty directory, so no recorder program can be found and only the
  // receipt is written.
  env_.Set("PATH", P("no-programs").c_str());  // no screen recorder: the receipt alone
  env_.Set("KORVO_RECORD_PROOF", "true");
  // Proof recording is switched on through the environment just above. The receipt is expected in
  // ProofDir.
  const std::string receipt = workspace::ProofDir() + "/audit_receipt.json";

  json unreadable = tool("run_recipe", {{"recipe_json", "not a recipe"}});
  EXPECT_TRUE(isError(unreadable));
  // A run that fails before it starts leaves no receipt behind.
  EXPECT_FALSE(std::filesystem::exists(receipt)) << "a run that never finished has no receipt";

  json ran = tool("run_recipe", {{"recipe_json", writeRecipe(P("out.txt"), "hello")}});
  ASSERT_FALSE(isError(ran)) << text(ran);
  auto written = Slurp(receipt);
  ASSERT_TRUE(written.has_value()) << receipt;
  const json got = json::parse(*written);
  EXPECT_EQ(got["client"], "Claude Desktop (Stdio MCP)");
  EXPECT_TRUE(got["execution_id"].get<std::string>().starts_with("poe-")) << got.dump();
  // bytes_written is 5 because the content is "hello". The hash and success flag are recorded per
  // task.
  EXPECT_EQ(got["tasks_executed"],
            json::parse(R"([{"task_id": "write", "action_type": "file_op", "target": ")" +
                        P("out.txt") + R"(", "bytes_written": 5, "sha256": )" +
                        R"("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)" +
                        R"( "success": true}])"));
}

// Saving a recipe with {{input.*}} blanks, then listing it, then running it with and without every
// blank filled.
TEST_F(MCPTest, SavedRecipesAreListedAndRunWithTheirBlanks) {
  const std::string recipe =
      json{{"workflow_id", "fetch_note"},
           {"description", "Writes the address and the date to a file."},
           {"tasks",
            {{{"id", "write"},
              {"trigger", "manual"},
              {"action_type", "file_op"},
              {"target", P("note.txt")},
              {"payload", {{"operation", "write"}, {"content", "{{input.url}} {{input.date}}"}}}}}}}
          .dump();
  // The name "Fetch Note" is saved as fetch_note. The blanks appear in the content as url then
  // date but are listed sorted: date, url.
  json saved = tool("save_recipe", {{"name", "Fetch Note"}, {"recipe_json", recipe}});
  EXPECT_EQ(text(saved),
            "Saved as fetch_note. Run it with run_saved_recipe. Blanks to fill: date, url.");
  // Saving under a taken name is refused with "Not saved: ", unless replace is true.
  json again = tool("save_recipe", {{"name", "fetch_note"}, {"recipe_json", recipe}});
  EXPECT_TRUE(isError(again));
  EXPECT_TRUE(text(again).starts_with("Not saved: ")) << text(again);
  EXPECT_FALSE(isError(
      tool("save_recipe", {{"name", "fetch_note"}, {"recipe_json", recipe}, {"replace", true}})));

  const std::string list = text(tool("list_recipes", json::object()));
  // "1 saved recipes": the count is not made singular either.
  EXPECT_TRUE(list.starts_with("1 saved recipes. Run one with run_saved_recipe.\n")) << list;
  EXPECT_NE(list.find("\n- fetch_note  [personal]"), std::string::npos) << list;
  EXPECT_NE(list.find("\n    Writes the address and the date to a file."), std::string::npos);
  EXPECT_NE(list.find("\n    blanks: date, url"), std::string::npos);

  // With date missing, the run is refused and names the blank. The file check below shows nothing
  // ran.
  json missing = tool("run_saved_recipe", {{"name", "fetch_note"}, {"inputs", {{"url", "u"}}}});
  EXPECT_TRUE(isError(missing));
  EXPECT_EQ(text(missing),
            "fetch_note needs these blanks filled in: date. Pass them as inputs, for example "
            "{\"date\": \"...\"}.");
  EXPECT_FALSE(std::filesystem::exists(P("note.txt")));

  json ran = tool("run_saved_recipe",
                  {{"name", "fetch_note"}, {"inputs", {{"url", "https://x"}, {"date", "today"}}}});
  EXPECT_FALSE(isError(ran)) << text(ran);
  EXPECT_TRUE(text(ran).starts_with("OK: fetch_note ran 1 step(s)")) << text(ran);
  // Both blanks are filled into the content, separated by the space from the template.
  EXPECT_EQ(Slurp(P("note.txt")), "https://x today");

  // With details true, the text is JSON carrying the workflow_id.
  json detailed =
      tool("run_saved_recipe",
           {{"name", "fetch_note"}, {"details", true}, {"inputs", {{"url", "a"}, {"date", "b"}}}});
  EXPECT_EQ(json::parse(text(detailed))["workflow_id"], "fetch_note");

  // A name that was never saved is a tool error.
  json nothing = tool("run_saved_recipe", {{"name", "no_such"}});
  EXPECT_TRUE(isError(nothing));
}

TEST_F(MCPTest, MakeDropFolderSavesTheRecipe) {
  std::filesystem::create_directories(P("Bills"));
  std::filesystem::create_directories(P("More bills"));
  json made = tool("make_drop_folder",
                   {{"folder", P("Bills")}, {"columns", {"Vendor", "Total"}}, {"sheet", "bills"}});
  EXPECT_FALSE(isError(made)) << text(made);
  EXPECT_EQ(text(made), "Drop folder ready as drop_folder_bills. New files in " + P("Bills") +
                            " go into bills.xlsx on the Desktop and then move to Done. It works "
                            "while the Quen Engine app is open.");
  EXPECT_TRUE(std::filesystem::exists(sandbox_ + "/work/recipes/personal/drop_folder_bills.json"));
  const std::string list = text(tool("list_recipes", json::object()));
  // A drop folder is listed as a recipe that runs by itself.
  EXPECT_NE(list.find("runs by itself: "), std::string::npos) << list;

  struct Case {
    json args;
    std::string want;
  } const cases[] = {
      {{{"columns", {"Vendor"}}}, "Not set up: choose the folder first"},
      {{{"folder", P("Bills")}, {"columns", json::array()}},
       "Not set up: name at least one column, for example Vendor, Date, Total"},
      {{{"folder", P("More bills")}, {"columns", {"Vendor"}}, {"sheet", "Bills.xlsx"}},
       "Not set up: a drop folder called drop_folder_bills already watches " + P("Bills") +
           ". Give this one another sheet name, or stop that drop folder first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json r = tool("make_drop_folder", c.args);
    EXPECT_TRUE(isError(r));
    EXPECT_EQ(text(r), c.want);
  }
}

// A step that says it waits for the person and then waits for a go-ahead, as a human checkpoint
// does. Recipes are healed before they run, so it stands in for a kind healing leaves alone.
class PauseTest : public MCPTest {
 protected:
  // The registry holds only run_script, so this runner can run nothing else.
  void SetUp() override {
    MCPTest::SetUp();
    auto registry = std::make_shared<handlers::Registry>();
    registry->Register(
        "run_script",
        std::make_shared<test::FuncHandler>([this](const Context& ctx, const schema::Task& t,
                                                   handlers::PipelineContext&) -> handlers::Output {
          // Another run's pause comes first: it must not make this run answer PAUSED.
          handlers::broadcastCheckpoint({.type = "waiting",
                                         .task_id = "elsewhere",
                                         .message = "HUMAN WAIT: not yours",
                                         .run_id = ctx.RunID() + "x"});
          // A completed event for this very step comes before the waiting one. The answer must
          // come from the waiting event that follows.
          handlers::broadcastCheckpoint(
              {.type = "completed", .task_id = t.id, .run_id = ctx.RunID()});
          // The step is marked pending while it waits and unmarked once released.
          handlers::AddPendingCheckpoint(t.id);
          handlers::broadcastCheckpoint(
              {.type = "waiting",
               .task_id = t.id,
               .message = "HUMAN WAIT:  Sign in to the bank — AI clients: do not retry",
               .run_id = ctx.RunID()});
          // The run blocks here until the test sets go_. run_recipe has to answer while the step
          // is still blocked.
          go_.get_future().wait();
          handlers::RemovePendingCheckpoint(t.id);
          return {.Success = true, .Data = "signed in"};
        }));
    // Replaces the runner the base fixture built, so run_script reaches the handler above.
    server_.runner = std::make_shared<runtime::Runner>(registry, nullptr);
  }
  std::promise<void> go_;
};

TEST_F(PauseTest, APausedRunAnswersAtOnceAndReportsItsState) {
  const std::string recipe =
      R"({"workflow_id":"bank","tasks":[{"id":"sign_in","trigger":"manual","action_type":"run_script","target":"x"}]})";
  json paused = tool("run_recipe", {{"recipe_json", recipe}});
  EXPECT_FALSE(isError(paused));
  // The id is run1 because the fixture's RunTable is fresh.
  EXPECT_EQ(text(paused),
            "PAUSED, waiting for the person (run id run1, step \"sign_in\"). What they need to do: "
            "Sign in to the bank\nTell them, in plain words. They finish it in the browser window, "
            "then click Done in Quen Engine; the recipe then carries on by itself. You can keep "
            "talking with them meanwhile. Do NOT run the recipe again. To see how it went, call "
            "recipe_status with run_id \"run1\".");
  // The run_id " run1\n" is trimmed before lookup.
  const std::string waiting = text(tool("recipe_status", {{"run_id", "  run1\n"}}));
  EXPECT_TRUE(waiting.starts_with("Still waiting for the person at step \"sign_in\" (")) << waiting;
  EXPECT_TRUE(waiting.ends_with("). What they need to do: Sign in to the bank")) << waiting;

  // Releasing the step lets the run finish. WaitDone gives it up to 30 seconds.
  go_.set_value();
  ASSERT_TRUE(runs_.WaitDone("run1", std::chrono::seconds(30)));
  json done = tool("recipe_status", {{"run_id", "run1"}});
  EXPECT_FALSE(isError(done));
  // The finished status quotes the handler's Data as the last answer.
  EXPECT_TRUE(text(done).starts_with("OK: this recipe ran 1 step(s)")) << text(done);
  EXPECT_NE(text(done).find("Last answer: signed in"), std::string::npos);
}

TEST_F(MCPTest, ARunThatNeverWaitsIsNotPausedByOtherRuns) {
  // Events of runs other than this one, sent while it runs, are ignored.
  auto registry = std::make_shared<handlers::Registry>();
  registry->Register(
      "run_script",
      std::make_shared<test::FuncHandler>([](const Context&, const schema::Task&,
                                             handlers::PipelineContext&) -> handlers::Output {
        // A waiting event for another run, then one with no run id at all: neither may make this
        // run count as paused.
        handlers::broadcastCheckpoint({.type = "waiting", .task_id = "other", .run_id = "run999"});
        handlers::broadcastCheckpoint({.type = "waiting", .task_id = "other"});
        return {.Success = true, .Data = "done"};
      }));
  auto runner = std::make_shared<runtime::Runner>(registry, nullptr);
  // Calls runOrPause directly rather than through the tool. Since the step never waits, it returns
  // with the run already done.
  auto started = runs_.runOrPause(
      runner, "mine",
      R"({"workflow_id":"w","tasks":[{"id":"a","trigger":"manual","action_type":"run_script","target":"x"}]})");
  EXPECT_FALSE(started.paused);
  auto snap = runs_.Snapshot(started.run->id);
  ASSERT_TRUE(snap && snap->done && snap->result);
  EXPECT_TRUE(snap->result->success);
  // The first run in a fresh table is run1.
  EXPECT_EQ(started.run->id, "run1");
}

}  // namespace
}  // namespace korvo::mcp
