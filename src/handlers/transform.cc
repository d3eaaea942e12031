// The transform step: one table of operations, each a function of the input and the payload.
#include "handlers/transform.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <re2/re2.h>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "formats/web_page.h"
#include "handlers/file_op/file_op.h"
#include "handlers/payload.h"

namespace korvo::handlers {
namespace {

using nlohmann::json;

// Shorthands for the two outcomes every operation returns.
Output fail(std::string message) { return {.Success = false, .Error = std::move(message)}; }
Output answer(std::string data) { return {.Success = true, .Data = std::move(data)}; }

// What every operation gets: the input text, the payload and the run's placeholders.
struct Call {
  // References only: a Call must not outlive the Execute call that builds it.
  const std::string& input;
  const json& payload;
  PipelineContext& pc;
};

// Byte offsets of the characters of text: an invalid UTF-8 byte counts as one character and is
// kept as it is, so slicing never changes bytes it keeps.
std::vector<std::size_t> charStarts(std::string_view text) {
  // Reserving the byte count is enough, since there are never more characters than bytes.
  std::vector<std::size_t> starts;
  starts.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    // For the text aé the starts are 0 and 1 and the text is 3 bytes, since é takes two.
    const std::size_t n = base::ValidUTF8Length(p + i, text.size() - i);
    i += n == 0 ? 1 : n;
  }
  return starts;
}

// At or past the end it answers 1, so callers stepping by it always move forward.
std::size_t charWidthAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 1;
  const std::size_t n = base::ValidUTF8Length(
      reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
  return n == 0 ? 1 : n;
}

// Errors are not logged; callers read ok() and error() and turn them into step failures.
std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// Each leftmost-first match, non-overlapping, as [begin, end) byte ranges. After an empty match
// the search moves on by one character, and an empty match right after a match is not counted,
// so a pattern such as a* gives each run of a once.
template <class F>
void eachMatch(const RE2& re, std::string_view text, F&& on_match) {
  // pos may reach text.size(), so a pattern can still match empty at the very end.
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const std::size_t begin = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t end = begin + m.size();
    // An empty match right where the last one ended is not a new match.
    if (begin != end || !last_end || *last_end != begin) on_match(begin, end);
    last_end = end;
    // With a* on baa: empty at 0 is counted and pos steps to 1; aa at 1..3 is counted; empty at 3
    // equals last_end so is skipped; pos then passes the end and the loop stops.
    if (end > pos) {
      pos = end;
    } else {
      pos += charWidthAt(text, pos);
    }
  }
}

// The replacement with its group references filled: $1 and ${1} a numbered group, $name and
// ${name} a named one (the longest run of letters, digits and _ after $), $$ a dollar sign. A
// reference to a group that does not exist or did not take part gives nothing; a $ that starts
// no reference stays as it is.
void expand(std::string& out, std::string_view repl, const RE2& re,
            const std::vector<re2::StringPiece>& groups) {
  // The same characters make up both the bare $name form and the ${name} form.
  auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto group = [&](std::string_view name) -> std::string_view {
    int index = -1;
    // All digits means a group number; more than nine digits gives nothing, which also keeps stoi
    // from overflowing. It is never reached with an empty name, since expand skips those.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (name.size() > 9) return {};
      index = std::stoi(std::string(name));
    } else {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it == named.end()) return {};
      index = it->second;
    }
    // Index 0 is the whole match; a group that did not take part has a null data pointer and gives
    // empty text.
    if (index < 0 || static_cast<std::size_t>(index) >= groups.size()) return {};
    const re2::StringPiece& g = groups[static_cast<std::size_t>(index)];
    return g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size());
  };
  std::size_t i = 0;
  while (i < repl.size()) {
    const std::size_t dollar = repl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(repl.substr(i));
      return;
    }
    out.append(repl.substr(i, dollar - i));
    std::string_view rest = repl.substr(dollar + 1);
    // $$ gives one dollar sign, and scanning resumes after both.
    if (rest.starts_with('$')) {
      out.push_back('$');
      i = dollar + 2;
      continue;
    }
    std::string_view name;
    std::size_t used = 0;
    // ${...} needs a closing brace with at least one character, all of them name characters,
    // inside; otherwise name stays empty, the $ is kept and the brace is copied as plain text.
    if (rest.starts_with('{')) {
      const std::size_t close = rest.find('}');
      if (close != std::string_view::npos && close > 1 &&
          std::all_of(rest.begin() + 1, rest.begin() + static_cast<std::ptrdiff_t>(close),
                      isNameChar)) {
        name = rest.substr(1, close - 1);
        used = close + 1;
      }
    } else {
      while (used < rest.size() && isNameChar(rest[used])) ++used;
      // Greedy: $10 reads group 10, not group 1 followed by 0; ${1}0 gives the latter.
      name = rest.substr(0, used);
    }
    // Example: in a$-b no name follows the $, so out gets a$ and scanning resumes at the -.
    if (name.empty()) {
      out.push_back('$');
      i = dollar + 1;
      continue;
    }
    out.append(group(name));
    i = dollar + 1 + used;
  }
}

// Answers a JSON array of every matched text, in order; no match gives [].
Output regexMatch(const Call& c) {
  auto pattern = payload::String(c.payload, "pattern");
  if (!pattern || pattern->empty())
    return fail("transform/regex_match: payload.pattern is required");
  auto re = compile(*pattern);
  if (!re->ok()) return fail("transform/regex_match: bad pattern: " + re->error());
  json found = json::array();
  eachMatch(*re, c.input,
            [&](std::size_t b, std::size_t e) { found.push_back(c.input.substr(b, e - b)); });
  return answer(base::WriteJSON(found));
}

Output regexReplace(const Call& c) {
  auto pattern = payload::String(c.payload, "pattern");
  if (!pattern || pattern->empty()) {
    return fail("transform/regex_replace: payload.pattern is required");
  }
  auto re = compile(*pattern);
  if (!re->ok()) return fail("transform/regex_replace: bad pattern: " + re->error());
  const std::string repl = payload::String(c.payload, "replacement").value_or("");
  // Without a $ the replacement is copied as it is, and the second match that finds the groups is
  // skipped.
  const bool needs_groups = repl.find('$') != std::string::npos;
  const std::string& text = c.input;
  // One slot for the whole match plus one per capturing group, in the order expand indexes them.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re->NumberOfCapturingGroups()) + 1);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  eachMatch(*re, text, [&](std::size_t b, std::size_t e) {
    // Copies the unmatched text between the end of the previous match and this one.
    out.append(text, copied, b - copied);
    if (needs_groups) {
      // The match is known; finding its groups again within it alone stays cheap.
      re2::StringPiece whole(text.data(), text.size());
      // Anchoring at both ends of [b, e) finds the same match again, this time filling groups with
      // its submatches.
      if (re->Match(whole, b, e, RE2::ANCHOR_BOTH, groups.data(),
                    static_cast<int>(groups.size()))) {
        expand(out, repl, *re, groups);
      }
    } else {
      out.append(repl);
    }
    copied = e;
  });
  // The tail after the last match, or the whole input when nothing matched.
  out.append(text, copied);
  return answer(std::move(out));
}

// Only a top-level key is looked up; the field text is used as one literal key, never split into a
// path.
Output jsonExtract(const Call& c) {
  auto field = payload::String(c.payload, "field");
  if (!field || field->empty()) return fail("transform/json_extract: payload.field is required");
  auto parsed = base::ParseJSON(c.input);
  if (!parsed)
    return fail("transform/json_extract: invalid JSON in prev_output: " + parsed.error());
  if (!parsed->is_object()) {
    return fail(
        "transform/json_extract: invalid JSON in prev_output: the text is JSON but not an object");
  }
  auto it = parsed->find(*field);
  if (it == parsed->end()) {
    return fail(base::Sprintf("transform/json_extract: field %q not found", *field));
  }
  // A string member comes back without quotes; numbers, flags, arrays and objects come back as
  // JSON text.
  if (it->is_string()) return answer(it->get<std::string>());
  return answer(base::WriteJSON(*it));
}

Output stripHTML(const Call& c) { return answer(formats::StripHTML(c.input)); }
Output upper(const Call& c) { return answer(base::ToUpper(c.input)); }
Output lower(const Call& c) { return answer(base::ToLower(c.input)); }
Output trim(const Call& c) { return answer(std::string(base::TrimSpace(c.input))); }

// The answer comes from the template and the run's placeholders alone; the input text is not used.
Output templateOp(const Call& c) {
  auto tmpl = payload::String(c.payload, "template");
  if (!tmpl || tmpl->empty()) return fail("transform/template: payload.template is required");
  return answer(c.pc.Resolve(*tmpl));
}

// An empty or absent separator splits at line ends; the answer is a JSON array of the pieces.
Output split(const Call& c) {
  std::string sep = payload::String(c.payload, "separator").value_or("");
  if (sep.empty()) sep = "\n";
  json parts = json::array();
  for (std::string& piece : base::Split(c.input, sep)) parts.push_back(std::move(piece));
  return answer(base::WriteJSON(parts));
}

// Items are written by FormatJSONValue; an absent separator joins them with nothing between.
Output join(const Call& c) {
  auto parsed = base::ParseJSON(c.input);
  if (!parsed || !parsed->is_array())
    return fail("transform/join: prev_output must be a JSON array");
  const std::string sep = payload::String(c.payload, "separator").value_or("");
  std::string out;
  bool first = true;
  for (const json& item : *parsed) {
    if (!first) out += sep;
    first = false;
    out += base::FormatJSONValue(item);
  }
  return answer(std::move(out));
}

// An empty from puts to before each character and once at the end: from empty to - on ab gives
// -a-b-, and an empty input gives just -.
Output replace(const Call& c) {
  const std::string from = payload::String(c.payload, "from").value_or("");
  const std::string to = payload::String(c.payload, "to").value_or("");
  const std::string& text = c.input;
  std::string out;
  if (from.empty()) {
    // Before every character and at the end.
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t w = charWidthAt(text, i);
      out += to;
      out.append(text, i, w);
      i += w;
    }
    out += to;
    return answer(std::move(out));
  }
  return answer(base::ReplaceAll(text, from, to));
}

// A JSON array counts its items; any other input counts bytes, not characters, so é counts 2.
Output length(const Call& c) {
  if (auto parsed = base::ParseJSON(c.input); parsed && parsed->is_array()) {
    return answer(std::to_string(parsed->size()));
  }
  return answer(std::to_string(c.input.size()));
}

// The whole part of a payload number; 0 when missing or not a number.
long long wholePart(const json& p, std::string_view key) {
  // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2; clamped to ±1e15 so the cast to long
  // long cannot overflow.
  auto n = payload::Number(p, key);
  if (!n || !std::isfinite(*n)) return 0;
  const double t = std::trunc(*n);
  if (t > 1e15) return static_cast<long long>(1e15);
  if (t < -1e15) return static_cast<long long>(-1e15);
  return static_cast<long long>(t);
}

// [start, end) within a length by the slice rules: start clamped to [0, length]; end the given
// end when above 0 and not beyond the length, else the length; never below start.
std::pair<std::size_t, std::size_t> sliceBounds(const json& p, std::size_t length) {
  // Example on length 5: start 2 and end 0 give [2, 5); start 4 and end 3 give [4, 4), empty. A
  // negative start counts as 0, not from the end.
  const long long n = static_cast<long long>(length);
  long long start = std::clamp(wholePart(p, "start"), 0LL, n);
  long long end = wholePart(p, "end");
  if (end <= 0 || end > n) end = n;
  end = std::max(end, start);
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

Output slice(const Call& c) {
  // A JSON array is sliced by item index, any other input by character through charStarts, so a
  // slice never splits a UTF-8 sequence.
  if (auto parsed = base::ParseJSON(c.input); parsed && parsed->is_array()) {
    auto [b, e] = sliceBounds(c.payload, parsed->size());
    json out = json::array();
    for (std::size_t i = b; i < e; ++i) out.push_back((*parsed)[i]);
    return answer(base::WriteJSON(out));
  }
  const std::vector<std::size_t> starts = charStarts(c.input);
  auto [b, e] = sliceBounds(c.payload, starts.size());
  // An index equal to the character count maps to the byte length of the input.
  const std::size_t from = b < starts.size() ? starts[b] : c.input.size();
  const std::size_t to = e < starts.size() ? starts[e] : c.input.size();
  return answer(c.input.substr(from, to - from));
}

Output jsonKeys(const Call& c) {
  auto parsed = base::ParseJSON(c.input);
  if (!parsed || !parsed->is_object()) {
    return fail("transform/json_keys: prev_output is not a JSON object");
  }
  json keys = json::array();
  // nlohmann::json keeps object keys sorted, so the keys come back in sorted order, not as
  // written.
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  return answer(base::WriteJSON(keys));
}

// The input as an object; anything else counts as an empty one.
json objectOrEmpty(const std::string& text) {
  // Invalid or non-object input is not an error for json_set and merge_json; they start from {}.
  auto parsed = base::ParseJSON(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return json::object();
}

// Only a string value gets its placeholders filled; numbers, flags, arrays and objects are kept as
// given, strings inside them included.
json filled(const json& value, PipelineContext& pc) {
  if (value.is_string()) return pc.Resolve(value.get_ref<const std::string&>());
  return value;
}

Output jsonSet(const Call& c) {
  auto field = payload::String(c.payload, "field");
  if (!field || field->empty()) return fail("transform/json_set: payload.field is required");
  json object = objectOrEmpty(c.input);
  const json* value = payload::Find(c.payload, "value");
  // An absent or null value sets the field to JSON null, since Find treats both as not given.
  object[*field] = value ? filled(*value, c.pc) : json(nullptr);
  return answer(base::WriteJSON(object));
}

Output mergeJSON(const Call& c) {
  json object = objectOrEmpty(c.input);
  // Members of data overwrite same-named ones in the input; a missing or non-object data leaves
  // the object's members as they were, though it is still written out again.
  if (const json* data = payload::Find(c.payload, "data"); data && data->is_object()) {
    for (const auto& [k, v] : data->items()) object[k] = filled(v, c.pc);
  }
  return answer(base::WriteJSON(object));
}

Output parseCSV(const Call& c) {
  auto rows = CSVRowsJSON(c.input);
  if (!rows) return fail("transform/parse_csv: read header: " + rows.error());
  // The row count goes into Meta as row_count, beside the rows in Data.
  return {.Success = true, .Data = std::move(rows->json), .Meta = {{"row_count", rows->count}}};
}

Output score(const Call& c) {
  // A default-built json is null, which scoreAnswers rejects with its usage message.
  static const json kNoChecks;
  const json* checks = payload::Find(c.payload, "checks");
  return scoreAnswers(c.input, checks ? *checks : kNoChecks);
}

struct Operation {
  std::string_view name;
  Output (*run)(const Call&);
};

// Looked up by a linear scan on the lowercased name; strip_html, extract_text and html_to_text are
// three names for one operation. A new operation needs only a row here.
constexpr Operation kOperations[] = {
    {"json_extract", jsonExtract},
    {"strip_html", stripHTML},
    {"extract_text", stripHTML},
    {"html_to_text", stripHTML},
    {"uppercase", upper},
    {"lowercase", lower},
    {"trim", trim},
    {"template", templateOp},
    {"split", split},
    {"join", join},
    {"replace", replace},
    {"regex_match", regexMatch},
    {"regex_replace", regexReplace},
    {"length", length},
    {"slice", slice},
    {"json_keys", jsonKeys},
    {"json_set", jsonSet},
    {"merge_json", mergeJSON},
    {"parse_csv", parseCSV},
    {"score", score},
};

}  // namespace

// Every pattern is compiled before any is tried, so one bad check fails the whole step and nothing
// is scored.
Output scoreAnswers(std::string_view text, const json& checks) {
  if (!checks.is_array() || checks.empty()) {
    return fail(
        R"(transform/score: payload.checks is required, e.g. [{"name":"1","pattern":"(?mi)^1[:.]\s*391\s*$"}])");
  }
  struct Check {
    std::string name;
    std::unique_ptr<RE2> re;
  };
  std::vector<Check> compiled;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const json& item = checks[i];
    std::string name = payload::String(item, "name").value_or("");
    // An unnamed check takes its 1-based position as its name, e.g. the third becomes 3.
    if (name.empty()) name = std::to_string(i + 1);
    auto pattern = payload::String(item, "pattern");
    if (!pattern || pattern->empty()) {
      return fail(base::Sprintf("transform/score: check %q has no pattern", name));
    }
    auto re = compile(*pattern);
    if (!re->ok()) {
      return fail(base::Sprintf("transform/score: check %q: bad pattern: %v", name, re->error()));
    }
    compiled.push_back({std::move(name), std::move(re)});
  }
  const int out_of = static_cast<int>(compiled.size());
  // An empty answer, or any text containing {{, scores 0 out of the check count, yet the step
  // still succeeds.
  if (base::TrimSpace(text).empty() || text.find("{{") != std::string_view::npos) {
    return {.Success = true, .Data = "0,no answer", .Meta = {{"score", 0}, {"out_of", out_of}}};
  }
  int passed = 0;
  std::vector<std::string> failed;
  const re2::StringPiece piece(text.data(), text.size());
  for (const Check& check : compiled) {
    // PartialMatch lets a pattern match anywhere in the text unless the pattern anchors itself.
    if (RE2::PartialMatch(piece, *check.re)) {
      ++passed;
    } else {
      failed.push_back(check.name);
    }
  }
  // Example: with 3 checks where 2 and 3 fail the data is 1,2 3; with all passing it is 3,none.
  std::string data =
      std::to_string(passed) + "," + (failed.empty() ? "none" : base::Join(failed, " "));
  return {
      .Success = true, .Data = std::move(data), .Meta = {{"score", passed}, {"out_of", out_of}}};
}

Output TransformHandler::Execute(const Context& /*ctx*/, schema::Task task, PipelineContext& pc) {
  auto operation = payload::String(task.payload, "operation");
  if (!operation || operation->empty()) return fail("transform: payload.operation is required");
  // Operation names match in any letter case; the unknown-operation error still shows the name as
  // written.
  const std::string op = base::ToLower(*operation);
  std::string input;
  bool found = false;
  // The first non-empty string among data, value, input and text becomes the input after its
  // placeholders are filled; with none, the previous step's output is used as it is.
  for (std::string_view key : {"data", "value", "input", "text"}) {
    if (key == "value" && op == "json_set") continue;  // there it is the value to set
    auto text = payload::String(task.payload, key);
    if (text && !text->empty()) {
      input = pc.Resolve(*text);
      found = true;
      break;
    }
  }
  if (!found) input = pc.PrevOutput();
  for (const Operation& o : kOperations) {
    if (o.name == op) return o.run(Call{input, task.payload, pc});
  }
  return fail(base::Sprintf("transform: unknown operation %q", *operation));
}

}  // namespace korvo::handlers
