/*
 * Checks Workflow::Heal, which rewrites a parsed recipe in place and returns one note per change.
 * Most tests feed table cases through runCases, which wraps a task list in a recipe and heals it.
 * It then compares the notes exactly and the steps as test::StepsOf shows them, and heals again to
 * check that nothing moves. HealFiles does the same against real files, with path hints naming
 * what the person asked for. The last tests give healing random, oversized and deeply nested
 * recipes and check that it ends and that the result validates.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "support/recipes.h"
#include "support/sandbox.h"

namespace korvo::schema {
namespace {

using nlohmann::json;

// One table row, compared whole. Every note healing writes must be listed, in the order Heal
// returns them, and an empty list means healing should change nothing.
struct Case {
  const char* name;
  const char* tasks;  // the recipe's task list as JSON
  const char* want;   // the healed steps as test::StepsOf shows them
  std::vector<std::string> notes;
};

// Wraps a bare task list in a recipe named w, so a table spells out only its steps.
Workflow recipeOf(const char* tasks) {
  return test::ReadRecipe(std::string(R"({"workflow_id": "w", "tasks": )") + tasks + "}");
}

// For each case: heal once, compare the notes and then the steps, and check that healing the
// result leaves it unchanged.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workflow wf = recipeOf(c.tasks);
    const std::vector<std::string> notes = wf.Heal();
    EXPECT_EQ(notes, c.notes);
    // The steps are printed on failure because a whole recipe's difference is hard to read from
    // the assertion alone.
    EXPECT_EQ(test::StepsOf(wf), json::parse(c.want)) << test::StepsOf(wf).dump();
    test::ExpectHealedStays(wf);
  }
}

TEST(Heal, NamesKindsAndTargets) {
  // Files: a missing operation becomes write, an empty or none target saves to
  // {{proof_dir}}/<id>.txt, op Save reads as write, a path in the payload moves to the target, and
  // row moves to values. Made-up Desktop paths, including a {{ Desktop }} placeholder, become
  // {{desktop_dir}} plus the rest, while a real user's Desktop path stays. AI steps aimed at AI or
  // at nothing ask local, and question is copied to prompt. A blank notify target becomes stdout.
  // Several of these changes, such as the blank targets, make no note.
  runCases({
      {"ids are cleaned and keep their letter case",
       R"j([{"id": " Fetch Page! ", "action_type": "notify", "target": "stdout", "payload": {"message": "a"}},
           {"id": "fetch page", "action_type": "notify", "target": "stdout", "payload": {"message": "b"}}])j",
       R"j([{"id": "Fetch_Page", "action_type": "notify", "target": "stdout", "payload": {"message": "a"}},
           {"id": "fetch_page", "action_type": "notify", "target": "stdout", "payload": {"message": "b"}}])j",
       {R"(step 1 is now called "Fetch_Page")", R"(step 2 is now called "fetch_page")"}},
      {"a repeated id is numbered and later after: triggers follow the nearest one",
       R"j([{"id": "fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "1"}},
           {"id": "fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "2"}},
           {"id": "c", "trigger": "after:fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "3"}}])j",
       R"j([{"id": "fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "1"}},
           {"id": "fetch_2", "action_type": "notify", "target": "stdout", "payload": {"message": "2"}},
           {"id": "c", "trigger": "after:fetch_2", "action_type": "notify", "target": "stdout", "payload": {"message": "3"}}])j",
       {R"(step 2 is now called "fetch_2")"}},
      {"an empty id is named by its position; routing follows a renamed step",
       R"j([{"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "1"}, "next": "two 2"},
           {"id": "two 2", "action_type": "notify", "target": "stdout", "payload": {"message": "2"}},
           {"id": "", "action_type": "notify", "target": "stdout", "payload": {"message": "3"}}])j",
       R"j([{"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "1"}, "next": "two_2"},
           {"id": "two_2", "action_type": "notify", "target": "stdout", "payload": {"message": "2"}},
           {"id": "step_3", "action_type": "notify", "target": "stdout", "payload": {"message": "3"}}])j",
       {R"(step 2 is now called "two_2")", R"(step 3 is now called "step_3")"}},
      {"kinds read as file, web and browser steps",
       R"j([{"id": "s", "action_type": "Save-File", "target": "C:/out/a.txt", "payload": {"content": "hi"}},
           {"id": "g", "action_type": "GET", "target": "C:/in/b.txt"},
           {"id": "w", "action_type": "web", "target": "example.com/x"},
           {"id": "c", "action_type": "browser_click", "target": "https://example.com", "payload": {"selector": "#go", "text": "hi"}},
           {"id": "r", "action_type": "browser_read", "target": "https://example.com"},
           {"id": "n", "action_type": "Notify", "target": "stdout", "payload": {"message": "done"}}])j",
       R"j([{"id": "s", "action_type": "file_op", "target": "C:/out/a.txt", "payload": {"content": "hi", "operation": "write"}},
           {"id": "g", "action_type": "file_op", "target": "C:/in/b.txt", "payload": {"operation": "read"}},
           {"id": "w", "action_type": "http_request", "target": "https://example.com/x", "payload": {"method": "GET"}},
           {"id": "c", "action_type": "browser_op", "target": "https://example.com", "payload": {"selector": "#go", "text": "hi", "operations": [{"op": "click", "selector": "#go", "value": "hi"}]}},
           {"id": "r", "action_type": "browser_op", "target": "https://example.com"},
           {"id": "n", "action_type": "notify", "target": "stdout", "payload": {"message": "done"}}])j",
       {R"(step "s": kind "Save-File" read as a file step (write))",
        R"(step "g": kind "GET" read as a file step (read))",
        R"(step "w": kind "web" read as "http_request")",
        R"(step "w": added https:// to the web address)",
        R"(step "c": kind "browser_click" read as a browser step (click))",
        R"(step "r": kind "browser_read" read as a browser step (extract))"}},
      {"made-up Desktop paths become the real Desktop; a real user name stays",
       R"j([{"id": "d", "action_type": "file_op", "target": "C:\\Users\\YourName\\Desktop\\report.txt", "payload": {"operation": "write", "content": "x"}},
           {"id": "o", "action_type": "file_op", "target": "c:/users/<username>/OneDrive/Desktop/sub/notes.txt", "payload": {"operation": "append", "content": "x"}},
           {"id": "p", "action_type": "file_op", "target": "{{ Desktop }}/p.txt", "payload": {"operation": "write", "content": "x"}},
           {"id": "a", "action_type": "file_op", "target": "C:\\Users\\Anna\\Desktop\\report.txt", "payload": {"operation": "write", "content": "x"}}])j",
       R"j([{"id": "d", "action_type": "file_op", "target": "{{desktop_dir}}/report.txt", "payload": {"operation": "write", "content": "x"}},
           {"id": "o", "action_type": "file_op", "target": "{{desktop_dir}}/sub/notes.txt", "payload": {"operation": "append", "content": "x"}},
           {"id": "p", "action_type": "file_op", "target": "{{desktop_dir}}/p.txt", "payload": {"operation": "write", "content": "x"}},
           {"id": "a", "action_type": "file_op", "target": "C:\\Users\\Anna\\Desktop\\report.txt", "payload": {"operation": "write", "content": "x"}}])j",
       {R"(step "d": "C:\\Users\\YourName\\Desktop\\report.txt" is the Desktop with a made-up user name; it now saves to the real Desktop)",
        R"(step "o": "c:/users/<username>/OneDrive/Desktop/sub/notes.txt" is the Desktop with a made-up user name; it now saves to the real Desktop)",
        R"(step "p": "{{ Desktop }}/p.txt" is the Desktop with a made-up user name; it now saves to the real Desktop)"}},
      {"file steps: operation, row values and the file in the wrong place",
       R"j([{"id": "f", "action_type": "file_op", "target": "", "payload": {"content": "hi"}},
           {"id": "m", "action_type": "file_op", "target": "stdout", "payload": {"op": "Save", "path": "C:/out/m.txt", "text": "x"}},
           {"id": "r", "action_type": "file_op", "target": "C:/out/rows.csv", "payload": {"operation": "add_row", "row": ["a", "b"]}},
           {"id": "n", "action_type": "file_op", "target": "none", "payload": {"operation": "append", "file": "null", "content": "x"}}])j",
       R"j([{"id": "f", "action_type": "file_op", "target": "{{proof_dir}}/f.txt", "payload": {"content": "hi", "operation": "write"}},
           {"id": "m", "action_type": "file_op", "target": "C:/out/m.txt", "payload": {"op": "Save", "operation": "write", "path": "C:/out/m.txt", "text": "x"}},
           {"id": "r", "action_type": "file_op", "target": "C:/out/rows.csv", "payload": {"operation": "add_row", "values": ["a", "b"]}},
           {"id": "n", "action_type": "file_op", "target": "{{proof_dir}}/n.txt", "payload": {"operation": "append", "file": "null", "content": "x"}}])j",
       {R"(step "f": no file operation given, using "write")",
        R"(step "f": no file was named, saving to {{proof_dir}}/f.txt)",
        R"(step "m": file operation "save" read as "write")",
        R"(step "m": the file "C:/out/m.txt" was in the wrong place; moved it to the target)",
        R"(step "r": the row's values were under "row"; moved them to values)",
        R"(step "n": no file was named, saving to {{proof_dir}}/n.txt)"}},
      {"AI, message and sign-in steps",
       R"j([{"id": "q", "action_type": "ai_call", "target": "AI", "payload": {"question": "What is 2+2?"}},
           {"id": "e", "action_type": "ai_call", "target": "", "payload": {"prompt": "Say hi"}},
           {"id": "t", "action_type": "notify", "target": " ", "payload": {"text": "hello"}},
           {"id": "c", "action_type": "human_checkpoint", "target": " Gmail. "},
           {"id": "d", "action_type": "human_checkpoint", "target": "//example.org/login"},
           {"id": "h", "action_type": "human_checkpoint", "target": "C:\\not a site.txt"}])j",
       R"j([{"id": "q", "action_type": "ai_call", "target": "local", "payload": {"question": "What is 2+2?", "prompt": "What is 2+2?"}},
           {"id": "e", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Say hi"}},
           {"id": "t", "action_type": "notify", "target": "stdout", "payload": {"text": "hello", "message": "hello"}},
           {"id": "c", "action_type": "human_checkpoint", "target": "https://mail.google.com/"},
           {"id": "d", "action_type": "human_checkpoint", "target": "https://example.org/login"},
           {"id": "h", "action_type": "human_checkpoint", "target": "C:\\not a site.txt"}])j",
       {R"(step "q": AI "AI" read as the AI on this PC)",
        R"(step "q": used "question" as the question for the AI)",
        R"(step "c": " Gmail. " is a site name; it now opens https://mail.google.com/)",
        R"(step "d": added https:// to the sign-in page address)"}},
      {"web steps: address in the payload, price and database addresses",
       R"j([{"id": "u", "action_type": "http_request", "target": "", "payload": {"url": " https://example.com/a ", "method": " post "}},
           {"id": "p", "action_type": "http_request", "target": "https://api.coingecko.com/api/v3/simple/price?coin=BTC&in=EUR"},
           {"id": "f", "action_type": "http_request", "target": "https://demo.firebaseio.com/items/?orderBy=x"},
           {"id": "t", "action_type": "http_request", "target": "{{base}}/path.html"}])j",
       R"j([{"id": "u", "action_type": "http_request", "target": "https://example.com/a", "payload": {"url": " https://example.com/a ", "method": "POST"}},
           {"id": "p", "action_type": "http_request", "target": "https://api.coingecko.com/api/v3/simple/price?ids=bitcoin&vs_currencies=eur", "payload": {"method": "GET"}},
           {"id": "f", "action_type": "http_request", "target": "https://demo.firebaseio.com/items.json?orderBy=x", "payload": {"method": "GET"}},
           {"id": "t", "action_type": "http_request", "target": "{{f}}/path.html", "payload": {"method": "GET"}}])j",
       {R"(step "u": the web address was in the wrong place; moved it to the target)",
        R"(step "p": cleaned up CoinGecko price URL for bitcoin (eur))",
        R"(step "f": added .json to the Firebase address)",
        R"(step "t": nothing is called "base"; it now uses the answer of "f")"}},
      {"a drop folder's first read reads the dropped file",
       R"j([{"id": "r", "trigger": "folder:C:\\Inbox", "action_type": "file_op", "target": "C:\\Inbox\\x.pdf", "payload": {"operation": "read_document"}}])j",
       R"j([{"id": "r", "trigger": "folder:C:\\Inbox", "action_type": "file_op", "target": "{{item}}", "payload": {"operation": "read_document"}}])j",
       {R"(step "r": a drop folder reads the dropped file, so it now reads {{item}} instead of "C:\\Inbox\\x.pdf")"}},
  });
}

// Triggers: watch_folder with a folder target becomes folder:<that folder>, and the step reads
// {{item}}; with a file target such as a.txt it stays, and no note is made. A trigger naming an
// earlier step, bare or as After_fetch, becomes after:fetch, while one naming the step itself
// stays. A file step with steps inside becomes for_each, and its inner steps are healed with notes
// prefixed "(inside loop)". Inner entries that are empty or not objects are dropped, and each kept
// inner step gains an empty trigger and output.
TEST(Heal, TriggersShapesAndSignIn) {
  // Loop steps under actions move to steps, and a loop over {{files}}, a list step's answer, goes
  // over that step's folder instead. A write aimed at {{summary}} with a filename saves the answer
  // as content to {{desktop_dir}}/summary.txt. A curl line with a URL becomes a GET, a document
  // path becomes a file read, an AI step aimed at a file asks local, and a doubly wrapped payload
  // is unwrapped. Notes follow healing passes, not step order, so x's missing operation comes
  // before s's notes. A browser step opening {{login}} opens the sign-in address instead, and both
  // steps share signed_in. A named profile is trimmed and copied to the later step.
  runCases({
      {"a watched folder becomes a drop folder",
       R"j([{"id": "w", "trigger": "watch_folder", "action_type": "file_op", "target": "C:\\Inbox", "payload": {"operation": "read"}}])j",
       R"j([{"id": "w", "trigger": "folder:C:\\Inbox", "action_type": "file_op", "target": "{{item}}", "payload": {"operation": "read"}}])j",
       {R"(step "w": trigger "watch_folder" means a drop folder; it now watches C:\Inbox)"}},
      {"a watched file is not a folder",
       R"j([{"id": "w", "trigger": "watch_folder", "action_type": "file_op", "target": "C:\\Inbox\\a.txt", "payload": {"operation": "read"}}])j",
       R"j([{"id": "w", "trigger": "watch_folder", "action_type": "file_op", "target": "C:\\Inbox\\a.txt", "payload": {"operation": "read"}}])j",
       {}},
      {"triggers that name a step say after:",
       R"j([{"id": "fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "1"}},
           {"id": "b", "trigger": "fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "2"}},
           {"id": "c", "trigger": "After_fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "3"}},
           {"id": "d", "trigger": "d", "action_type": "notify", "target": "stdout", "payload": {"message": "4"}}])j",
       R"j([{"id": "fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "1"}},
           {"id": "b", "trigger": "after:fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "2"}},
           {"id": "c", "trigger": "after:fetch", "action_type": "notify", "target": "stdout", "payload": {"message": "3"}},
           {"id": "d", "trigger": "d", "action_type": "notify", "target": "stdout", "payload": {"message": "4"}}])j",
       {R"(step "b": trigger "fetch" now says after:fetch)",
        R"(step "c": trigger "After_fetch" now says after:fetch)"}},
      {"a file step with steps inside is a loop whose steps are healed",
       R"j([{"id": "loop", "action_type": "file_op", "target": "C:/bills", "payload": {"operation": "list", "steps": [{"id": "Read It", "action_type": "read_pdf", "target": "{{item}}"}, {}, 3]}}])j",
       R"j([{"id": "loop", "action_type": "for_each", "target": "C:/bills", "payload": {"steps": [{"id": "Read_It", "trigger": "", "action_type": "file_op", "target": "{{item}}", "payload": {"operation": "read_document"}, "output": {}}]}}])j",
       {R"(step "loop": a file step with steps inside is a "for each file" step)",
        R"(step "loop" (inside loop): step 1 is now called "Read_It")",
        R"(step "loop" (inside loop): step "Read_It": kind "read_pdf" read as a file step (read_document))"}},
      {"loop steps under another key; a loop over the list step's names goes over its folder",
       R"j([{"id": "files", "action_type": "file_op", "target": "C:/Bills", "payload": {"operation": "list"}},
           {"id": "each", "action_type": "for_each", "target": "{{files}}", "payload": {"actions": [{"id": "say", "action_type": "notify", "target": "stdout", "payload": {"message": "{{item}} after {{files}}"}}]}}])j",
       R"j([{"id": "files", "action_type": "file_op", "target": "C:/Bills", "payload": {"operation": "list"}},
           {"id": "each", "action_type": "for_each", "target": "C:/Bills", "payload": {"steps": [{"id": "say", "trigger": "", "action_type": "notify", "target": "stdout", "payload": {"message": "{{item}} after {{files}}"}, "output": {}}]}}])j",
       {R"(step "each": moved loop steps from "actions" to steps)",
        R"(step "each": for each file in C:/Bills (it pointed at the list of names))"}},
      {"the answer put where the file belongs is saved to the file",
       R"j([{"id": "summary", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Write a haiku"}},
           {"id": "save", "action_type": "file_op", "target": "{{summary}}", "payload": {"operation": "write", "filename": "summary.txt"}}])j",
       R"j([{"id": "summary", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Write a haiku"}},
           {"id": "save", "action_type": "file_op", "target": "{{desktop_dir}}/summary.txt", "payload": {"operation": "write", "content": "{{summary}}"}}])j",
       {R"(step "save": it saved to {{summary}}, which is the answer; it now saves the answer to {{desktop_dir}}/summary.txt)"}},
      {"program steps that are web addresses or documents; AI steps aimed at files; wrapped settings",
       R"j([{"id": "s", "action_type": "run_script", "target": "curl -s \"https://example.com/data.json\""},
           {"id": "n", "action_type": "run_script", "target": "C:\\notes\\todo.txt"},
           {"id": "a", "action_type": "ai_call", "target": "C:/notes/todo.txt", "payload": {"prompt": "Hi {{s}}"}},
           {"id": "x", "action_type": "file_op", "target": "https://example.com/feed", "payload": {"payload": {"operation": "read"}}}])j",
       R"j([{"id": "s", "action_type": "http_request", "target": "https://example.com/data.json", "payload": {"method": "GET"}},
           {"id": "n", "action_type": "file_op", "target": "C:\\notes\\todo.txt", "payload": {"operation": "read"}},
           {"id": "a", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Hi {{s}}"}},
           {"id": "x", "action_type": "http_request", "target": "https://example.com/feed", "payload": {"method": "GET"}}])j",
       {R"(step "x": no file operation given, using "read")",
        R"(step "s": "https://example.com/data.json" is a web address, not a program; changed to a web request step)",
        R"(step "n": "C:\\notes\\todo.txt" is a document, not a program; changed to a file step)",
        R"(step "n": no file operation given, using "read")",
        R"(step "a": "C:/notes/todo.txt" is not an AI; it now asks the AI on this PC)",
        R"(step "x": its settings were wrapped twice; unwrapped)",
        R"(step "x": reading a web address (https://example.com/feed) is a web request step)"}},
      {"a browser step opens the sign-in page, in the sign-in step's browser",
       R"j([{"id": "login", "action_type": "human_checkpoint", "target": "https://example.com/login"},
           {"id": "open", "action_type": "browser_op", "target": "{{login}}"}])j",
       R"j([{"id": "login", "action_type": "human_checkpoint", "target": "https://example.com/login", "payload": {"profile": "signed_in"}},
           {"id": "open", "action_type": "browser_op", "target": "https://example.com/login", "payload": {"profile": "signed_in"}}])j",
       {R"(step "open": "{{login}}" is the text of a page, not its address; it now opens https://example.com/login)",
        R"(step "login": uses the same browser as the sign-in step, so it is still signed in)",
        R"(step "open": uses the same browser as the sign-in step, so it is still signed in)"}},
      {"a named profile is shared",
       R"j([{"id": "login", "action_type": "human_checkpoint", "target": "https://example.com/login", "payload": {"profile": " work "}},
           {"id": "open", "action_type": "browser_op", "target": "https://example.com/inbox", "payload": {"profile": 7}}])j",
       R"j([{"id": "login", "action_type": "human_checkpoint", "target": "https://example.com/login", "payload": {"profile": " work "}},
           {"id": "open", "action_type": "browser_op", "target": "https://example.com/inbox", "payload": {"profile": "work"}}])j",
       {R"(step "open": uses the same browser as the sign-in step, so it is still signed in)"}},
  });
}

// A field asked of a document that was only read, as {{bill.total}} or {{ bill.Total }}, gets one
// new AI step per field, find_total and find_due_date. They are inserted before the asking step,
// which gains an after: trigger on the last of them; both spellings map to the same step, and
// {{date}} is left alone. An empty or blank save takes the answer of the nearest earlier step that
// has one, so save gets {{fetch}}, while keep, with only a notify before it, stays empty.
TEST(Heal, DataFlowBetweenSteps) {
  // A read with a source and a save target splits into a read of the source and a new <id>_save
  // step. A web address saved as content gets a new <id>_fetch GET step with strip_html placed in
  // front. A url holding a placeholder is not fetched, though its unknown {{x}} now names the
  // nearest answer. A prompt that shows the AI nothing gets the nearest earlier answer appended
  // after a blank line, with its trailing blank trimmed, and {{item}} with no items becomes "this
  // document". {{notes.text}} and {{prev_output.total}} lose their field, while {{fetch.content}},
  // {{input.city}} and {{fetch.status}} stay.
  runCases({
      {"a field of a read document is asked of the AI",
       R"j([{"id": "bill", "action_type": "file_op", "target": "C:/in/bill.pdf", "payload": {"operation": "read_document"}},
           {"id": "row", "action_type": "file_op", "target": "C:/out/bills.xlsx", "payload": {"operation": "add_row", "values": ["{{bill.total}}", "{{ bill.Total }}", "{{bill.due_date}}", "{{date}}"]}}])j",
       R"j([{"id": "bill", "action_type": "file_op", "target": "C:/in/bill.pdf", "payload": {"operation": "read_document"}},
           {"id": "find_total", "action_type": "ai_call", "target": "local", "payload": {"system": "You read documents and answer with only the value asked for, exactly as it appears. No other words.", "prompt": "What is the total in this document?\n\n{{bill}}"}},
           {"id": "find_due_date", "action_type": "ai_call", "target": "local", "payload": {"system": "You read documents and answer with only the value asked for, exactly as it appears. No other words.", "prompt": "What is the due date in this document?\n\n{{bill}}"}},
           {"id": "row", "trigger": "after:find_due_date", "action_type": "file_op", "target": "C:/out/bills.xlsx", "payload": {"operation": "add_row", "values": ["{{find_total}}", "{{find_total}}", "{{find_due_date}}", "{{date}}"]}}])j",
       {R"(step "row" asked for the total of a document that was only read; a new step "find_total" has the AI on this PC find it)",
        R"(step "row" asked for the due_date of a document that was only read; a new step "find_due_date" has the AI on this PC find it)"}},
      {"an empty save saves the answer before it; after a message there is none",
       R"j([{"id": "say", "action_type": "notify", "target": "stdout", "payload": {"message": "hi"}},
           {"id": "keep", "action_type": "file_op", "target": "C:/out/empty.txt", "payload": {"operation": "write"}},
           {"id": "fetch", "action_type": "http_request", "target": "https://example.com"},
           {"id": "save", "action_type": "file_op", "target": "C:/out/page.txt", "payload": {"operation": "write", "content": " "}}])j",
       R"j([{"id": "say", "action_type": "notify", "target": "stdout", "payload": {"message": "hi"}},
           {"id": "keep", "action_type": "file_op", "target": "C:/out/empty.txt", "payload": {"operation": "write"}},
           {"id": "fetch", "action_type": "http_request", "target": "https://example.com", "payload": {"method": "GET"}},
           {"id": "save", "action_type": "file_op", "target": "C:/out/page.txt", "payload": {"operation": "write", "content": "{{fetch}}"}}])j",
       {R"(step "save" saved nothing; it now saves the answer of "fetch")"}},
      {"a read that also saves becomes a read and a save",
       R"j([{"id": "grab", "action_type": "file_op", "target": "C:/out/copy.txt", "payload": {"operation": "read", "source": "C:/in/a.txt"}}])j",
       R"j([{"id": "grab", "action_type": "file_op", "target": "C:/in/a.txt", "payload": {"operation": "read"}},
           {"id": "grab_save", "trigger": "after:grab", "action_type": "file_op", "target": "C:/out/copy.txt", "payload": {"operation": "write", "content": "{{grab}}"}}])j",
       {R"(step "grab" read and saved in one go; it now reads C:/in/a.txt and a new step saves it to C:/out/copy.txt)"}},
      {"a saved web address is fetched first; one with a placeholder is left",
       R"j([{"id": "save", "action_type": "file_op", "target": "C:/out/page.txt", "payload": {"operation": "write", "content": " https://example.com/news "}},
           {"id": "two", "action_type": "file_op", "target": "C:/out/two.txt", "payload": {"operation": "append", "url": "https://example.com/{{x}}", "content": "x"}}])j",
       R"j([{"id": "save_fetch", "action_type": "http_request", "target": "https://example.com/news", "payload": {"method": "GET", "strip_html": true}},
           {"id": "save", "trigger": "after:save_fetch", "action_type": "file_op", "target": "C:/out/page.txt", "payload": {"operation": "write", "content": "{{save_fetch}}"}},
           {"id": "two", "action_type": "file_op", "target": "C:/out/two.txt", "payload": {"operation": "append", "url": "https://example.com/{{save_fetch}}", "content": "x"}}])j",
       {R"(step "save" would have saved the web address itself; a new step "save_fetch" now fetches https://example.com/news first)",
        R"(step "two": nothing is called "x"; it now uses the answer of "save_fetch")"}},
      {"the AI is shown the page it is asked about",
       R"j([{"id": "fetch", "action_type": "http_request", "target": "https://example.com/story"},
           {"id": "say", "action_type": "notify", "target": "stdout", "payload": {"message": "got it"}},
           {"id": "sum", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Summarize the article in three lines. "}},
           {"id": "long", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Is {{item}} long? Answer yes or no."}}])j",
       R"j([{"id": "fetch", "action_type": "http_request", "target": "https://example.com/story", "payload": {"method": "GET"}},
           {"id": "say", "action_type": "notify", "target": "stdout", "payload": {"message": "got it"}},
           {"id": "sum", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Summarize the article in three lines.\n\n{{fetch}}"}},
           {"id": "long", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Is this document long? Answer yes or no.\n\n{{sum}}"}}])j",
       {R"(step "sum" asked the AI about something it never showed it; it now includes what step "fetch" produced)",
        R"(step "long" asked the AI about something it never showed it; it now includes what step "sum" produced)"}},
      {"placeholders that name the wrong thing",
       R"j([{"id": "fetch", "action_type": "http_request", "target": "https://example.com"},
           {"id": "notes", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Make notes of {{fetch.content}}"}},
           {"id": "summary", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Shorten {{notes.text}}"}},
           {"id": "out", "action_type": "notify", "target": "stdout", "payload": {"message": "{{summary_step}} {{input.city}} {{date}} {{item_name}} {{nothing_here}} {{fetch.status}}"}},
           {"id": "p", "action_type": "notify", "target": "stdout", "payload": {"message": "{{prev_output.total}} {{prev_output.notes}}"}}])j",
       R"j([{"id": "fetch", "action_type": "http_request", "target": "https://example.com", "payload": {"method": "GET"}},
           {"id": "notes", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Make notes of {{fetch.content}}"}},
           {"id": "summary", "action_type": "ai_call", "target": "local", "payload": {"prompt": "Shorten {{notes}}"}},
           {"id": "out", "action_type": "notify", "target": "stdout", "payload": {"message": "{{summary}} {{input.city}} {{date}} {{item_name}} {{summary}} {{fetch.status}}"}},
           {"id": "p", "action_type": "notify", "target": "stdout", "payload": {"message": "{{prev_output}} {{notes}}"}}])j",
       {R"(step "summary": {{notes.text}} means the whole answer of "notes"; it now says {{notes}})",
        R"(step "out": nothing is called "summary_step"; it now uses the answer of "summary")",
        R"(step "out": nothing is called "nothing_here"; it now uses the answer of "summary")",
        R"(step "p": {{prev_output.total}} is a part of a plain answer; it now says {{prev_output}})",
        R"(step "p": {{prev_output.notes}} now says {{notes}})"}},
  });
}

// A move or copy onto the file an earlier step saved is removed; the match ignores case, slash
// direction and outer blanks. A move or copy onto its own target is removed too. A next that
// pointed at a removed step moves to the following step, with an empty on_failure added, while a
// copy to a backup stays. An exists() or file_exists() call in run_if becomes a new exists step,
// check_exists and then check_exists_2. Each check is placed before its step, takes over that
// step's trigger and leaves the step waiting after: the check. load then tests {{check_exists}} ==
// true, while note's empty append takes the check's answer.
TEST(Heal, PointlessMovesAndConditions) {
  // 59 one-byte letters, a two-byte UTF-8 character, then 19 more letters: 80 bytes in all. A cut
  // at 60 bytes would end inside the character, so the note keeps the 59 letters and adds "...".
  const std::string long_condition = std::string(59, 'a') + "\xC3\xA9" + std::string(19, 'b');
  const std::string shown = std::string(59, 'a') + "...";
  // The condition bytes go into the JSON text as they are; they form valid UTF-8, so the recipe
  // reads.
  const std::string long_recipe =
      R"j([{"id": "l", "action_type": "notify", "target": "stdout", "payload": {"message": "x"}, "run_if": ")j" +
      long_condition + R"j("}])j";
  // Conditions kept: {{price}} > 100, " 3 > 2 " with its blanks, a bare {{price}}, and a
  // {{session:mode}} comparison. Conditions removed, each with a note: one on the step's own
  // answer; && and .includes('x'), read as program code; {{foo}} and {{item}}, which no earlier
  // step makes; "is big", with no operator; a two-line condition; and plain words. The price step
  // also gains method GET, as every web step without a method does in these tables.
  runCases({
      {"a move onto the saved file is left out and routing skips it; a backup stays",
       R"j([{"id": "w", "action_type": "file_op", "target": "C:\\out\\a.txt", "payload": {"operation": "write", "content": "x"}, "next": {"on_success": "m"}},
           {"id": "m", "action_type": "file_op", "target": "C:\\tmp\\a.txt", "payload": {"operation": "move", "destination": "c:/OUT/a.txt"}},
           {"id": "b", "action_type": "file_op", "target": "C:/out/a.txt", "payload": {"operation": "copy", "destination": "C:/backup/a.txt"}},
           {"id": "s", "action_type": "file_op", "target": "C:/x/y.txt", "payload": {"operation": "copy", "to": " C:\\x\\y.txt"}}])j",
       R"j([{"id": "w", "action_type": "file_op", "target": "C:\\out\\a.txt", "payload": {"operation": "write", "content": "x"}, "next": {"on_success": "b", "on_failure": ""}},
           {"id": "b", "action_type": "file_op", "target": "C:/out/a.txt", "payload": {"operation": "copy", "destination": "C:/backup/a.txt"}}])j",
       {R"(step "m" only moved the file onto where it is already saved; it was left out)",
        R"(step "s" only moved the file onto where it is already saved; it was left out)"}},
      {"a file-existence call becomes a check step",
       R"j([{"id": "load", "trigger": "after:x", "action_type": "file_op", "target": "C:/data/in.csv", "payload": {"operation": "read"}, "run_if": "exists('C:\\data\\in.csv')"},
           {"id": "note", "action_type": "file_op", "target": "C:/data/log.txt", "payload": {"operation": "append"}, "run_if": "file_exists(C:/data/flag)"}])j",
       R"j([{"id": "check_exists", "trigger": "after:x", "action_type": "file_op", "target": "C:\\data\\in.csv", "payload": {"operation": "exists"}},
           {"id": "load", "trigger": "after:check_exists", "action_type": "file_op", "target": "C:/data/in.csv", "payload": {"operation": "read"}, "run_if": "{{check_exists}} == true"},
           {"id": "check_exists_2", "action_type": "file_op", "target": "C:/data/flag", "payload": {"operation": "exists"}},
           {"id": "note", "trigger": "after:check_exists_2", "action_type": "file_op", "target": "C:/data/log.txt", "payload": {"operation": "append", "content": "{{check_exists_2}}"}}])j",
       {R"(step "load" used a check Quen Engine does not have (exists('C:\data\in.csv')); a new step "check_exists" checks whether the file exists)",
        R"(step "note" used a check Quen Engine does not have (file_exists(C:/data/flag)); a new step "check_exists_2" checks whether the file exists)"}},
      {"conditions the engine cannot evaluate are removed; sound ones stay",
       R"j([{"id": "price", "action_type": "http_request", "target": "https://example.com/p", "run_if": "{{price.status}} == 200"},
           {"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "1"}, "run_if": "{{price}} > 100"},
           {"id": "b", "action_type": "notify", "target": "stdout", "payload": {"message": "2"}, "run_if": "{{price}} > 1 && {{price}} < 5"},
           {"id": "c", "action_type": "notify", "target": "stdout", "payload": {"message": "3"}, "run_if": "{{foo}} > 1"},
           {"id": "d", "action_type": "notify", "target": "stdout", "payload": {"message": "4"}, "run_if": " 3 > 2 "},
           {"id": "e", "action_type": "notify", "target": "stdout", "payload": {"message": "5"}, "run_if": "{{price}} is big"},
           {"id": "f", "action_type": "notify", "target": "stdout", "payload": {"message": "6"}, "run_if": "{{price}}"},
           {"id": "g", "action_type": "notify", "target": "stdout", "payload": {"message": "7"}, "run_if": "{{price}} > 1\n{{price}} < 5"},
           {"id": "h", "action_type": "notify", "target": "stdout", "payload": {"message": "8"}, "run_if": "the price is low"},
           {"id": "i", "action_type": "notify", "target": "stdout", "payload": {"message": "9"}, "run_if": "{{session:mode}} == 'fast'"},
           {"id": "j", "action_type": "notify", "target": "stdout", "payload": {"message": "10"}, "run_if": "{{item}} != ''"},
           {"id": "k", "action_type": "notify", "target": "stdout", "payload": {"message": "11"}, "run_if": "{{price}}.includes('x')"}])j",
       R"j([{"id": "price", "action_type": "http_request", "target": "https://example.com/p", "payload": {"method": "GET"}},
           {"id": "a", "action_type": "notify", "target": "stdout", "payload": {"message": "1"}, "run_if": "{{price}} > 100"},
           {"id": "b", "action_type": "notify", "target": "stdout", "payload": {"message": "2"}},
           {"id": "c", "action_type": "notify", "target": "stdout", "payload": {"message": "3"}},
           {"id": "d", "action_type": "notify", "target": "stdout", "payload": {"message": "4"}, "run_if": " 3 > 2 "},
           {"id": "e", "action_type": "notify", "target": "stdout", "payload": {"message": "5"}},
           {"id": "f", "action_type": "notify", "target": "stdout", "payload": {"message": "6"}, "run_if": "{{price}}"},
           {"id": "g", "action_type": "notify", "target": "stdout", "payload": {"message": "7"}},
           {"id": "h", "action_type": "notify", "target": "stdout", "payload": {"message": "8"}},
           {"id": "i", "action_type": "notify", "target": "stdout", "payload": {"message": "9"}, "run_if": "{{session:mode}} == 'fast'"},
           {"id": "j", "action_type": "notify", "target": "stdout", "payload": {"message": "10"}},
           {"id": "k", "action_type": "notify", "target": "stdout", "payload": {"message": "11"}}])j",
       {R"(step "price" had a condition on its own answer, which it cannot have yet; it was removed)",
        R"(step "b" had a condition written as program code, which Quen Engine does not run; it was removed)",
        R"(step "c" had a condition about something no earlier step makes ("{{foo}} > 1"); it was removed)",
        R"(step "e" had a condition with no comparison operator ("{{price}} is big"); it was removed)",
        R"(step "g" had a multi-line or compound condition ("{{price}} > 1\n{{price}} < 5"); it was removed)",
        R"(step "h" had a condition that refers to nothing ("the price is low"); it was removed)",
        R"(step "j" had a condition about something no earlier step makes ("{{item}} != ''"); it was removed)",
        R"(step "k" had a condition written as program code, which Quen Engine does not run; it was removed)"}},
      {"a long condition is cut in its note without splitting a character",
       long_recipe.c_str(),
       R"j([{"id": "l", "action_type": "notify", "target": "stdout", "payload": {"message": "x"}}])j",
       {R"(step "l" had a condition that refers to nothing (")" + shown +
        R"("); it was removed)"}},
  });
}

}  // namespace
}  // namespace korvo::schema

namespace korvo::schema {
namespace {

// Fixture for the path cases: real files are laid out through the test::FileSandbox base, so
// healing can check what exists.
class HealFiles : public test::FileSandbox {};

// Healing consults real files here: whether a loop's match pattern finds anything, and whether a
// named file or folder is there. Recipes, hints and notes are written with upper-case keys such as
// BILLS, which fill swaps for real paths once the sandbox exists.
TEST_F(HealFiles, NamedPathsAndLoopMatchLookThroughThePathPolicy) {
  // Bills holds a.pdf and b.PDF, upper-case extension included, plus a hidden .jpg. Docs holds the
  // report that the hints name.
  Put("Bills/a.pdf", "%PDF");
  Put("Bills/b.PDF", "%PDF");
  Put("Bills/.hidden.jpg", "x");
  Put("Docs/report.pdf", "%PDF");
  Put("Pipes/a.pdf", "%PDF");
  // A named pipe ending in .jpg sits beside a.pdf in Pipes. The expected notes treat Pipes as
  // having no .jpg file, so a FIFO does not count as one.
  ASSERT_EQ(::mkfifo(P("Pipes/waiting.jpg").c_str(), 0600), 0);
  std::filesystem::create_directories(P("Empty"));
  // A folder whose name ends in .jpg, so a *.jpg pattern that meets only folders and hidden files
  // still counts as matching nothing.
  std::filesystem::create_directories(P("Bills/sub.jpg"));
  // The case titles call this folder refused; its .jpg pattern is kept although it holds no .jpg.
  const std::string outside = sandbox_ + "/outside";
  std::ofstream(outside + "/a.pdf") << "%PDF";
  // Keys must be lower-case ASCII letters for fill to work. oldreport names a file that is never
  // created, so OLDREPORT is a missing path.
  const json files = {{"bills", P("Bills")}, {"empty", P("Empty")}, {"pipes", P("Pipes")},
                      {"outside", outside}, {"report", P("Docs/report.pdf")},
                      {"oldreport", P("Old/report.pdf")}};

  // A pattern that matches no file is dropped, while pdf, ?.PDF and [ab].* each match one of the
  // PDFs and stay, as do patterns in an empty or refused folder. With hints, a list or loop target
  // becomes the named folder, BILLS, and a list aimed at a file gains a folder key. A read of
  // another or missing file becomes the named file, REPORT. {{item}}, the existing BILLS/a.pdf and
  // /etc/report.pdf stay as they are.
  struct FsCase {
    const char* name;
    // Paths the person named, passed to healing as PathHints. With BILLS, /no/such/folder and
    // OUTSIDE given, the expected steps use BILLS.
    std::vector<std::string> hints;
    std::string tasks;
    std::string want;
    std::vector<std::string> notes;
  } const cases[] = {
      {"a loop whose pattern matches no file goes through all; sub-folders, hidden files and a FIFO do not count",
       {},
       R"([{"id": "each", "action_type": "for_each", "target": "BILLS", "payload": {"match": "*.jpg, .png", "steps": [{"id": "n", "action_type": "notify", "target": "stdout", "payload": {"message": "{{item}}"}}]}},
           {"id": "pipes", "action_type": "for_each", "target": "PIPES", "payload": {"match": ".jpg"}}])",
       R"([{"id": "each", "action_type": "for_each", "target": "BILLS", "payload": {"steps": [{"id": "n", "trigger": "", "action_type": "notify", "target": "stdout", "payload": {"message": "{{item}}"}, "output": {}}]}},
           {"id": "pipes", "action_type": "for_each", "target": "PIPES"}])",
       {R"(step "each": no files in BILLS matched "*.jpg, .png", so it now goes through all files in the folder)",
        R"(step "pipes": no files in PIPES matched ".jpg", so it now goes through all files in the folder)"}},
      {"a pattern that matches (as an extension or as the loop's own name pattern), an empty folder and a refused folder keep their pattern",
       {},
       R"([{"id": "a", "action_type": "for_each", "target": "BILLS", "payload": {"match": "pdf"}},
           {"id": "b", "action_type": "for_each", "target": "EMPTY", "payload": {"match": ".jpg"}},
           {"id": "c", "action_type": "for_each", "target": "OUTSIDE", "payload": {"match": ".jpg"}},
           {"id": "d", "action_type": "for_each", "target": "BILLS", "payload": {"match": "?.PDF"}},
           {"id": "e", "action_type": "for_each", "target": "BILLS", "payload": {"match": "[ab].*"}}])",
       R"([{"id": "a", "action_type": "for_each", "target": "BILLS", "payload": {"match": "pdf"}},
           {"id": "b", "action_type": "for_each", "target": "EMPTY", "payload": {"match": ".jpg"}},
           {"id": "c", "action_type": "for_each", "target": "OUTSIDE", "payload": {"match": ".jpg"}},
           {"id": "d", "action_type": "for_each", "target": "BILLS", "payload": {"match": "?.PDF"}},
           {"id": "e", "action_type": "for_each", "target": "BILLS", "payload": {"match": "[ab].*"}}])",
       {}},
      {"the folder the person named is listed and looped over",
       {"BILLS", "/no/such/folder", "OUTSIDE"},
       R"([{"id": "l", "action_type": "file_op", "target": "C:\\Users\\me\\Bills", "payload": {"operation": "list"}},
           {"id": "m", "action_type": "file_op", "target": "C:/out/names.txt", "payload": {"operation": "list"}},
           {"id": "each", "action_type": "for_each", "target": "C:/Bills"}])",
       R"([{"id": "l", "action_type": "file_op", "target": "BILLS", "payload": {"operation": "list"}},
           {"id": "m", "action_type": "file_op", "target": "C:/out/names.txt", "payload": {"operation": "list", "folder": "BILLS"}},
           {"id": "each", "action_type": "for_each", "target": "BILLS"}])",
       {R"(step "l" listed "C:\\Users\\me\\Bills"; it now lists the folder you named, BILLS)",
        R"(step "m" had no folder to list; it now lists the folder you named, BILLS)",
        R"(step "each" went through "C:/Bills"; it now goes through the folder you named, BILLS)"}},
      {"the file the person named is read",
       {"REPORT"},
       R"([{"id": "r", "action_type": "file_op", "target": "C:/old/other.pdf", "payload": {"operation": "read_document"}},
           {"id": "s", "action_type": "file_op", "target": "{{item}}", "payload": {"operation": "read"}}])",
       R"([{"id": "r", "action_type": "file_op", "target": "REPORT", "payload": {"operation": "read_document"}},
           {"id": "s", "action_type": "file_op", "target": "{{item}}", "payload": {"operation": "read"}}])",
       {R"(step "r" used "C:/old/other.pdf"; it now uses the file you named, REPORT)"}},
      {"a missing file with the named file's name is read from where the person said",
       {"REPORT", "BILLS"},
       R"([{"id": "r", "action_type": "file_op", "target": "{{desktop_dir}}/Report.pdf", "payload": {"operation": "read_document"}},
           {"id": "t", "action_type": "file_op", "target": "OLDREPORT", "payload": {"operation": "exists"}},
           {"id": "u", "action_type": "file_op", "target": "BILLS/a.pdf", "payload": {"operation": "read"}},
           {"id": "v", "action_type": "file_op", "target": "/etc/report.pdf", "payload": {"operation": "read"}}])",
       R"([{"id": "r", "action_type": "file_op", "target": "REPORT", "payload": {"operation": "read_document"}},
           {"id": "t", "action_type": "file_op", "target": "REPORT", "payload": {"operation": "exists"}},
           {"id": "u", "action_type": "file_op", "target": "BILLS/a.pdf", "payload": {"operation": "read"}},
           {"id": "v", "action_type": "file_op", "target": "/etc/report.pdf", "payload": {"operation": "read"}}])",
       {R"(step "r" read "{{desktop_dir}}/Report.pdf", which is not there; it now reads the file you named, REPORT)",
        R"(step "t" read "OLDREPORT", which is not there; it now reads the file you named, REPORT)"}},
  };
  // nlohmann::json objects iterate keys in sorted order, so oldreport is replaced before report.
  // OLDREPORT therefore becomes the old path rather than OLD followed by the report path.
  auto fill = [&](std::string text) {
    for (const auto& [key, path] : files.items()) {
      std::string upper = key;
      // Subtracting 32 upper-cases only a to z, which is why keys must be plain lower-case
      // letters.
      for (char& ch : upper) ch = static_cast<char>(ch - 32);
      // The search restarts from the beginning after each replacement, so it ends only if no path
      // contains its own upper-case key.
      for (std::size_t at; (at = text.find(upper)) != std::string::npos;) {
        text.replace(at, upper.size(), path.get<std::string>());
      }
    }
    return text;
  };
  for (const FsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary from fill lives until the end of the full expression, so the pointer from
    // c_str stays valid while recipeOf copies it.
    Workflow wf = recipeOf(fill(c.tasks).c_str());
    // Hints are filled the same way, so they name the same real paths as the recipe.
    for (const std::string& h : c.hints) wf.PathHints.push_back(fill(h));
    std::vector<std::string> want_notes;
    // Expected notes carry the keys too and must be filled before comparing.
    for (const std::string& n : c.notes) want_notes.push_back(fill(n));
    // Heal looks at the files at this point, so these notes depend on the folders laid out above.
    EXPECT_EQ(wf.Heal(), want_notes);
    EXPECT_EQ(test::StepsOf(wf), json::parse(fill(c.want))) << test::StepsOf(wf).dump();
    test::ExpectHealedStays(wf);
  }
}

// A recipe of the kinds of mistakes models make, drawn from small pools with a fixed seed, so a
// failure can be replayed from the recipe in its trace.
std::string randomRecipe(std::mt19937& rng) {
  // Draws one pool entry uniformly. A pool that lists an entry twice, like fetch, makes that entry
  // twice as likely.
  auto pick = [&](std::initializer_list<const char*> pool) {
    // The bounds are inclusive, so the draw runs from 0 to size - 1; every pool here is non-empty.
    return std::string(*(pool.begin() + std::uniform_int_distribution<std::size_t>(
                                            0, pool.size() - 1)(rng)));
  };
  // True for draws 0 to percent - 1 out of 0 to 99, so chance(40) holds 40 times in 100.
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  json tasks = json::array();
  // One to seven steps. Ids include blanks, repeats, é and names healing itself makes up, such as
  // step_2, check_exists and fetch_save, so renaming and numbering collide.
  const int n = std::uniform_int_distribution<int>(1, 7)(rng);
  for (int i = 0; i < n; ++i) {
    json t;
    t["id"] = pick({"fetch", "fetch", "Fetch Page", "", "bill", "summary", "save", "a b", "step_2",
                    "ask-ai", "é", "check_exists", "fetch_save", "row"});
    // Kinds mix registered ones with the aliases and odd spellings the tables heal.
    t["action_type"] = pick({"file_op", "http_request", "ai_call", "notify", "for_each",
                             "run_script", "human_checkpoint", "browser_op", "save_file", "web",
                             "LLM", "read_pdf", "browser_click", "Get", "transform", "loop",
                             "write", "file"});
    // Targets cover the rewrites the tables exercise: made-up Desktop paths, bare addresses, curl
    // lines, site names, answers with fields, and {{item}}.
    t["target"] = pick({"", "stdout", "C:\\Users\\YourName\\Desktop\\out.txt", "{{fetch}}",
                        "{{summary.text}}", "https://example.com/a", "example.com/page",
                        "C:/in/bill.pdf", "C:/out/a.txt", "gmail", "curl https://x.org/d.json",
                        "{{desktop}}/notes.txt", "{{prev_output.total}}", "C:\\Inbox", "AI",
                        "https://api.coingecko.com/api/v3/simple/price?ids=btc",
                        "{{login}}", "none", "{{item}}"});
    // Optional fields appear at set rates: trigger 40%, run_if 30%, output 20% and next 15%, so
    // most recipes mix present and absent fields.
    if (chance(40)) {
      t["trigger"] = pick({"fetch", "after_fetch", "after:fetch", "watch_folder", "folder:C:/In",
                           "schedule:0 8 * * *", "manual", "bill"});
    }
    if (chance(30)) {
      t["run_if"] = pick({"{{fetch}} > 3", "exists('C:/a.txt')", "{{x}} && {{y}}", "3 > 2",
                          "{{bill}}", "price is low", "{{fetch.status}} == 200", "{{save}} == 1\n",
                          "{{item}} != ''", "{{summary}}.includes('a')"});
    }
    if (chance(20)) t["output"] = {{"store_as", pick({"price", "summary", "fetch", "text"})}};
    // next may name an id that is never drawn, such as gone, so dangling links are part of the
    // mix.
    if (chance(15)) t["next"] = pick({"fetch", "save", "gone", "bill"});
    json p = json::object();
    // Zero to three keys are drawn. A repeated key simply overwrites, so a payload can end up
    // holding fewer.
    const int keys = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int k = 0; k < keys; ++k) {
      const std::string key = pick({"operation", "content", "prompt", "url", "filename", "source",
                                    "values", "message", "steps", "match", "profile", "text",
                                    "path", "op", "method", "question"});
      if (key == "steps") {
        // One inner step, enough to reach the loop healing, with kinds and targets drawn from its
        // own small pools.
        p[key] = json::array({{{"id", pick({"inner one", "x", ""})},
                               {"action_type", pick({"read_pdf", "notify", "ai"})},
                               {"target", pick({"{{item}}", "", "C:\\Users\\me\\Desktop"})},
                               {"payload", {{"prompt", "Summarize the document"}}}}});
      } else if (key == "values") {
        p[key] = json::array({pick({"{{bill.total}}", "{{date}}", "{{row.amount}}"})});
      } else {
        // Every other key takes a value from one shared pool whatever the key means, so an
        // operation may be a web address and a prompt may be blank.
        p[key] = pick({"read", "write", "append", "list", "move", "save_as", "add_row",
                       "https://example.com/page", "{{fetch}}", "summary.txt", "C:/in/a.txt",
                       "Summarize the article", "What is the total of this bill?", "{{bill.total}}",
                       "", " ", "{{nothing}}", "get", "work", ".pdf"});
      }
    }
    // An empty payload is still set about half the time, so both a missing payload and {} are
    // tried.
    if (!p.empty() || chance(50)) t["payload"] = p;
    tasks.push_back(std::move(t));
  }
  // The recipe's name may be empty or blank, which healing replaces.
  return json{{"workflow_id", pick({"w", "", " "})}, {"tasks", tasks}}.dump();
}

// Heals a thousand generated recipes and requires each healed one to stay as it is when healed
// again.
TEST(Heal, HealingTwiceChangesNothing) {
  // A fixed seed gives the same 1000 recipes on every run, so a failure reproduces from its traced
  // text.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 1000; ++round) {
    const std::string text = randomRecipe(rng);
    SCOPED_TRACE(text);
    Workflow wf = test::ReadRecipe(text);
    (void)wf.Heal();
    test::ExpectHealedStays(wf);
    if (HasFailure()) break;  // one replayable recipe is enough
  }
}

// Degenerate input must all heal to an end and validate: blank names, ten thousand duplicate ids,
// huge ids and conditions, payloads of the wrong type, and deep nesting.
TEST(Heal, BadInputFinishesAndValidationSpeaks) {
  {
    // A blank name gets a default with a single note. With no steps, validation then fails and
    // shows that name, my_korvo.
    Workflow wf{.workflow_id = " "};
    EXPECT_EQ(wf.Heal(), std::vector<std::string>{"gave the recipe a name"});
    EXPECT_EQ(wf.Validate().error(), R"(korvo/schema: workflow "my_korvo" has no tasks)");
  }
  {
    // Ten thousand steps, every id the same and written with a blank.
    Workflow wf{.workflow_id = "big"};
    for (int i = 0; i < 10000; ++i) {
      // Every step is "same id", and all after the first wait on after:same id. Conditions
      // alternate: odd i tests {{same_id}} > 1 and even i tests an unknown {{ghost}}.
      wf.tasks.push_back({.id = "same id",
                          .trigger = i > 0 ? "after:same id" : "",
                          .action_type = "notify",
                          .target = "stdout",
                          .payload = {{"message", "{{same_id}} {{nobody}}"}},
                          .run_if = i % 2 ? "{{same_id}} > 1" : "{{ghost}} == 2"});
    }
    const std::vector<std::string> notes = wf.Heal();
    // Step 1 becomes same_id, and later copies are numbered, the 10000th becoming same_id_10000.
    EXPECT_EQ(notes.front(), R"(step 1 is now called "same_id")");
    EXPECT_EQ(wf.tasks.back().id, "same_id_10000");
    EXPECT_TRUE(wf.Validate());
  }
  {
    Workflow wf{.workflow_id = "w"};
    const std::string long_id(10 * 1024, 'x');
    // A 10240-byte id plus " !" heals back to the bare x's.
    wf.tasks.push_back({.id = long_id + " !", .action_type = "notify", .target = "stdout"});
    // A payload that is an array here, and a string in the next step, comes out of healing as an
    // object.
    wf.tasks.push_back({.id = "", .action_type = "http_request", .target = "{{x}}",
                        .payload = json::array({1, 2})});
    wf.tasks.push_back({.id = "s", .action_type = "file_op", .target = "{{x}}",
                        .payload = "a string"});
    // A 10240-byte name compared with a 102400-digit number. The note keeps 60 bytes, {{ and 58
    // y's, then "...".
    wf.tasks.push_back({.id = "c", .action_type = "notify", .target = "stdout",
                        .run_if = "{{" + std::string(10 * 1024, 'y') + "}} > " + std::string(100 * 1024, '9')});
    // 102400 open parentheses come before an exists() call on the long id, and that file check's
    // note shows the path whole.
    wf.tasks.push_back({.id = "d", .action_type = "notify", .target = "stdout",
                        .run_if = std::string(100 * 1024, '(') + "exists(" + long_id + ")"});
    // Six notes in all. The size is asserted first so the indexed checks below cannot run past the
    // end.
    const std::vector<std::string> notes = wf.Heal();
    EXPECT_EQ(wf.tasks[0].id, long_id);
    EXPECT_EQ(wf.tasks[1].id, "step_2");
    EXPECT_TRUE(wf.tasks[1].payload.is_object());
    EXPECT_TRUE(wf.tasks[2].payload.is_object());
    // Conditions are cut to 60 bytes in their notes, except the file check, shown whole.
    ASSERT_EQ(notes.size(), 6u) << base::Join(notes, "\n").substr(0, 3000);
    // notes[3] belongs to c, and notes[4] to d's new check step.
    EXPECT_EQ(notes[3], R"(step "c" had a condition about something no earlier step makes ("{{)" +
                            std::string(58, 'y') + R"(..."); it was removed)");
    EXPECT_TRUE(notes[4].ends_with(long_id + R"()); a new step "check_exists" checks whether the file exists)"));
    EXPECT_TRUE(wf.Validate());
    test::ExpectHealedStays(wf);
  }
  {
    // Loops nested twenty deep are healed all the way down, and a second healing is quiet.
    json step = {{"id", "deep step"}, {"action_type", "ai"}, {"target", "AI"}};
    // Each pass wraps the step built so far, so loop_19 ends up outermost and the deep step sits
    // under twenty loops.
    for (int depth = 0; depth < 20; ++depth) {
      step = {{"id", "loop " + std::to_string(depth)},
              {"action_type", "loop"},
              {"target", "C:/in"},
              {"payload", {{"steps", json::array({step})}}}};
    }
    Workflow wf = test::ReadRecipe(json{{"workflow_id", "deep"}, {"tasks", {step}}}.dump());
    // The last note is the deep step's, prefixed by every loop around it from loop_19 inward; its
    // ai kind with target AI reads as the local AI.
    const std::vector<std::string> notes = wf.Heal();
    std::string innermost = R"(step "loop_19" (inside loop): )";
    EXPECT_TRUE(notes.back().starts_with(innermost)) << notes.back();
    EXPECT_TRUE(notes.back().ends_with(R"(step "deep_step": AI "AI" read as the AI on this PC)"))
        << notes.back();
    test::ExpectHealedStays(wf);
  }
  // A kind that is not text makes the recipe unreadable before healing starts.
  EXPECT_FALSE(ParseWorkflow(R"({"workflow_id":"w","tasks":[{"id":"a","action_type":5}]})"));
}

TEST(Heal, AGivenItemIsAFilledPlaceholder) {
  // A run handed a dropped file as {{item}} keeps the prompt that names it; without the file the
  // placeholder could never be filled and healing words it as the document instead.
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given);
    // The prompt names {{item}}, and the same recipe is healed once with items and once without.
    auto wf = ParseWorkflow(
        R"({"workflow_id":"w","tasks":[{"id":"ask","action_type":"ai_call","target":"local","payload":{"prompt":"Sum up {{item}}"}}]})");
    ASSERT_TRUE(wf) << wf.error();
    // ItemsGiven is set after parsing and before Heal, the order in which healing sees it.
    wf->ItemsGiven = given;
    (void)wf->Heal();
    // {{item}} survives only when items are given; otherwise the expected outcome is a prompt
    // rewritten without it.
    EXPECT_EQ(wf->tasks[0].payload["prompt"].get<std::string>().find("{{item}}") !=
                  std::string::npos,
              given);
  }
}

}  // namespace
}  // namespace korvo::schema
