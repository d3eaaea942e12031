// The how-to text, kept as one resource so every reader gets the same words.
#include "authoring/recipe_help.h"

namespace korvo::authoring {
namespace {

// One raw literal, so the text reads here exactly as a client receives it.
constexpr std::string_view kRecipeHelp = R"HELP(HOW TO WRITE A RECIPE (Quen Engine)

A recipe is one JSON object: {"workflow_id": "short_name", "description": "one sentence", "tasks": [ ... ]}.
The steps in "tasks" run in order. Each step is an object with these fields:
- id: a short unique name for the step, e.g. "get_price".
- trigger: "manual", or "after:" followed by the previous step's id. The FIRST step only may instead use
  "schedule:<min> <hour> <day> <month> <weekday>" (e.g. "schedule:0 8 * * *" = every day at 8:00) or
  "folder:<path>" with an optional file filter, e.g. "folder:C:\Users\me\Bills|.pdf,.txt": the recipe then
  runs once for every new file in that folder; {{item}} is the file's full path and {{item_name}} its name.
  Afterwards the file moves to the subfolder Done (or Needs a look when the run failed).
- action_type: the kind of step (below).
- target: what the step acts on: a file path, a web address, "local" for the AI on this PC, ...
- payload: the step's options (an object; see each kind).
- output: {"store_as": "name"} keeps the step's answer under that name for later steps;
  "pass_to_next" (true/false) and "log" (true/false) are optional.
- next: where to go after this step: a step id, or {"on_success": "id", "on_failure": "id"}.
- run_if: a condition; the step is skipped unless it holds, e.g. "{{price}} <= 80000" or
  "{{fields.matches}} == yes".
- retries: how many times to try again when the step fails (0 to 5).
- auth: the name of a saved credential the step needs (never write a password into a recipe).

KINDS OF STEP
file_op (payload.operation says what to do; target is the file or folder):
- read: the file's text. read_document: plain text out of a PDF, Word (.docx), CSV or text file.
- write: payload.content replaces the file. append: payload.content is added at the end.
- remember: compares the file's text with the last run and answers "first", "same" or "changed".
- list: the files of a folder; payload.filter (e.g. ".pdf,.docx") and payload.type ("files" or "folders").
- add_row: adds one row to an Excel workbook (.xlsx) or a .csv file: payload.headers (column names),
  payload.values (one text per column, placeholders allowed), payload.unique_by (columns that identify
  a row; a row already there is not added again), payload.date_format (e.g. "2006-01-02").
- exists: "true" or "false". delete: removes the file. copy: payload.destination gets a copy.
- read_csv: the rows of a CSV file as JSON. read_json: a JSON file's value.
for_each: runs payload.steps (a list of steps) once for every file in the folder named by target;
  payload.match filters the files (e.g. ".pdf,.docx"). Inside, {{item}} is the file's path,
  {{item_name}} its name and {{item_number}} its number, counted from 1.
http_request: target is the web address. payload.method ("GET", "POST", ...), payload.headers (object),
  payload.body (text or JSON), payload.strip_html (true = plain text instead of the page's HTML),
  payload.timeout_seconds. Only use web addresses the person gave or well-known public APIs.
  Web search: an http_request to https://html.duckduckgo.com/html/?q=your+words with strip_html true,
  then an ai_call that picks the answer out of {{search}}.
ai_call: asks an AI. target "local" (the AI on this PC; use it for private documents), "mirel",
  "openrouter" or "gemini" (online; only cleaned text, and only when the person agrees).
  payload.prompt (the question, placeholders allowed), payload.system, payload.model,
  payload.backup_models (list), payload.ask_times (ask several times and keep the answer they agree
  on), payload.expect_type ("number", "date", "json", ...), payload.clean_value (true = only the value),
  payload.must_exist_in_source (a text the answer must be found in, e.g. "{{doc}}").
transform: changes text without an AI. payload.operation is one of json_extract (payload.path, e.g.
  "bitcoin.usd"), strip_html, uppercase, lowercase, trim, template (payload.template), split, join,
  replace, regex_match, regex_replace, length, slice, json_keys, json_set, merge_json, parse_csv, and
  score (payload.checks: a list of tests; answers how many passed). payload.input is the text to change.
notify: payload.message is shown to the person (target "stdout") or posted to "webhook:<address>".
run_script: runs an allowed program: target is the program, payload.args its arguments.
browser_op, gui_op, human_checkpoint and invoke_recipe are advanced: use them only when the person asks.

PLACEHOLDERS
- {{name}}: the answer a step stored with output.store_as "name"; {{name.field.sub}} reads a field of a
  JSON answer; {{prev_output}} is the previous step's answer.
- {{desktop_dir}} the person's Desktop folder, {{proof_dir}} the folder for files a recipe makes,
  {{project_dir}} the engine's folder; {{date}} today (2006-01-02) and {{datetime}} the date and time.
- {{name or "text"}} uses the text when name has no value.
- {{input.NAME}} is a blank: its value is filled in when the saved recipe is run (run_saved_recipe inputs).

GOOD HABITS
- For a job the person will want again, save the recipe with blanks ({{input.url}}) and run it by name.
- Keep private text on the local AI; send an online AI only cleaned text, and tell the person what is sent.
- A writing step answers "wrote N bytes to <path>": tell the person where the file went.
- Check a new recipe with validate_recipe before running it.

EXAMPLE
{"workflow_id": "watch_price",
 "description": "Notes the bitcoin price on the Desktop when it is at or below the given line.",
 "tasks": [
  {"id": "get_price", "trigger": "manual", "action_type": "http_request",
   "target": "https://api.coingecko.com/api/v3/simple/price?ids=bitcoin&vs_currencies=usd",
   "payload": {"method": "GET"}, "output": {"store_as": "btc"}},
  {"id": "note_it", "trigger": "after:get_price", "action_type": "file_op",
   "run_if": "{{btc.bitcoin.usd}} <= {{input.line}}",
   "target": "{{desktop_dir}}/bitcoin.txt",
   "payload": {"operation": "append", "content": "{{datetime}} bitcoin {{btc.bitcoin.usd}} USD\n"}}
 ]}
)HELP";

}  // namespace

// Returns a view of the constant literal above, so the view stays valid for the whole program and
// callers share one copy without any allocation. Editing the help means editing that literal;
// every reader then gets the new words with no other change.
std::string_view RecipeHelp() { return kRecipeHelp; }

}  // namespace korvo::authoring
