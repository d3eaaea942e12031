// The for_each step, and what it shares with invoke_recipe: reading nested run results.
#include "handlers/for_each.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "handlers/path_failure.h"
#include "pathguard/pathguard.h"
#include "handlers/payload.h"
#include "sysutil/fspath.h"

namespace korvo::handlers {
namespace {

using nlohmann::json;
using Token = FileMatcher::Token;

Output fail(std::string message) { return {.Success = false, .Error = std::move(message)}; }

// The characters of text; a byte that is not part of valid UTF-8 stands for itself, above the
// range of real characters, so it matches only the same byte.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = base::ValidUTF8Length(p + i, text.size() - i);
    if (n == 0) {
      out.push_back(0x110000 + p[i]);
      ++i;
      continue;
    }
    char32_t c = n == 1 ? p[i] : (p[i] & (0xFF >> (n + 1)));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::expected<std::vector<Token>, std::string> compileGlob(std::string_view pattern) {
  const std::u32string p = decode(pattern);
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'*') {
      if (tokens.empty() || tokens.back().kind != Token::kStar) tokens.push_back({Token::kStar});
    } else if (c == U'?') {
      tokens.push_back({Token::kAny});
    } else if (c == U'\\') {
      if (++i == p.size()) return std::unexpected("syntax error in pattern");
      tokens.push_back({Token::kChar, p[i]});
    } else if (c == U'[') {
      Token t{Token::kClass};
      ++i;
      if (i < p.size() && p[i] == U'^') {
        t.negated = true;
        ++i;
      }
      bool closed = false;
      while (i < p.size()) {
        if (p[i] == U']' && !t.ranges.empty()) {
          closed = true;
          break;
        }
        char32_t lo = p[i];
        if (lo == U'\\' && ++i < p.size()) lo = p[i];
        char32_t hi = lo;
        if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
          i += 2;
          hi = p[i];
          if (hi == U'\\' && ++i < p.size()) hi = p[i];
          if (hi < lo) return std::unexpected("syntax error in pattern");
        }
        t.ranges.emplace_back(lo, hi);
        ++i;
      }
      if (!closed) return std::unexpected("syntax error in pattern");
      tokens.push_back(std::move(t));
    } else {
      tokens.push_back({Token::kChar, c});
    }
  }
  return tokens;
}

bool tokenMatches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kAny:
      return true;
    case Token::kChar:
      return t.c == c;
    case Token::kClass: {
      bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                            [c](const auto& r) { return c >= r.first && c <= r.second; });
      return in != t.negated;
    }
    case Token::kStar:
      return false;
  }
  return false;
}

// Every token but * takes exactly one character, so going back to the last * is enough.
bool globMatches(const std::vector<Token>& tokens, const std::u32string& name) {
  std::size_t t = 0, n = 0;
  std::optional<std::size_t> star_t;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::kStar) {
      star_t = t++;
      star_n = n;
    } else if (t < tokens.size() && tokenMatches(tokens[t], name[n])) {
      ++t;
      ++n;
    } else if (star_t) {
      t = *star_t + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::kStar) ++t;
  return t == tokens.size();
}

// The first n bytes, not splitting a character, and "..." when the text is longer.
std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

// A step object without an id gets step_N; a blank trigger becomes manual for the first step and
// after the previous step otherwise, so each file's recipe runs its steps in order.
void fillTriggers(json& steps) {
  std::string previous;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    json& step = steps[i];
    if (!step.is_object()) continue;
    auto id = step.find("id");
    if (id == step.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      step["id"] = "step_" + std::to_string(i + 1);
    }
    auto trigger = step.find("trigger");
    const bool blank = trigger == step.end() || trigger->is_null() ||
                       (trigger->is_string() &&
                        base::TrimSpace(trigger->get_ref<const std::string&>()).empty());
    if (blank) step["trigger"] = i == 0 ? std::string("manual") : "after:" + previous;
    previous = step["id"].get<std::string>();
  }
}

struct FileOutcome {
  std::string name;
  bool ok = false;
  bool skipped = false;
  std::string error;
};

std::string summary(std::size_t files, int worked, int skipped, int already, int failed,
                    const std::vector<FileOutcome>& results) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("files");
  w.Int(static_cast<std::int64_t>(files));
  w.Key("worked");
  w.Int(worked);
  w.Key("skipped");
  w.Int(skipped);
  w.Key("already_there");
  w.Int(already);
  w.Key("failed");
  w.Int(failed);
  w.Key("results");
  w.BeginArray();
  for (const FileOutcome& r : results) {
    w.BeginObject();
    w.Key("file");
    w.String(r.name);
    w.Key("ok");
    w.Bool(r.ok);
    if (r.skipped) {
      w.Key("skipped");
      w.Bool(true);
    }
    if (!r.error.empty()) {
      w.Key("error");
      w.String(r.error);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace

std::expected<FileMatcher, std::string> FileMatcher::New(std::string_view match) {
  FileMatcher m;
  for (const std::string& piece : base::Split(match, ",")) {
    const std::string entry = base::ToLower(base::TrimSpace(piece));
    if (entry.empty()) continue;
    if (entry.find_first_of("*?[") == std::string::npos) {
      m.extensions_.push_back(entry.starts_with('.') ? entry : "." + entry);
      continue;
    }
    auto tokens = compileGlob(entry);
    if (!tokens) return std::unexpected(base::Sprintf("%q: %v", entry, tokens.error()));
    m.patterns_.push_back(std::move(*tokens));
  }
  return m;
}

bool FileMatcher::Matches(std::string_view file_name) const {
  if (extensions_.empty() && patterns_.empty()) return true;
  const std::string name = base::ToLower(file_name);
  for (const std::string& ext : extensions_) {
    if (name.ends_with(ext)) return true;
  }
  if (patterns_.empty()) return false;
  const std::u32string chars = decode(name);
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::vector<Token>& p) { return globMatches(p, chars); });
}

std::string firstFailure(std::string_view result_json) {
  auto parsed = base::ParseJSON(result_json);
  if (!parsed || !parsed->is_object()) return "the steps did not complete";
  if (const json* tasks = base::FindMember(*parsed, "tasks"); tasks && tasks->is_array()) {
    for (const json& t : *tasks) {
      const json* ok = base::FindMember(t, "success");
      const json* err = base::FindMember(t, "error");
      if (!ok || !ok->is_boolean() || ok->get<bool>()) continue;
      if (!err || !err->is_string() || err->get_ref<const std::string&>().empty()) continue;
      const json* id = base::FindMember(t, "task_id");
      const std::string task_id = id && id->is_string() ? id->get<std::string>() : "";
      return cutBytes(task_id + ": " + err->get<std::string>(), 300);
    }
  }
  if (const json* err = base::FindMember(*parsed, "error");
      err && err->is_string() && !err->get_ref<const std::string&>().empty()) {
    return err->get<std::string>();
  }
  return "the steps did not complete";
}

bool finalStepSkipped(std::string_view result_json) {
  auto parsed = base::ParseJSON(result_json);
  if (!parsed || !parsed->is_object()) return false;
  const json* tasks = base::FindMember(*parsed, "tasks");
  if (!tasks || !tasks->is_array() || tasks->empty()) return false;
  const json* reason = base::FindMember(tasks->back(), "skip_reason");
  return reason && reason->is_string() &&
         !base::TrimSpace(reason->get_ref<const std::string&>()).empty();
}

Output pathRefusal(const pathguard::PathError& err, std::string_view prefix) {
  Output out = pathFailure(err);
  if (std::size_t at = out.Error.find("file_op:"); at != std::string::npos) {
    out.Error.replace(at, 8, prefix);
  }
  return out;
}

Output ForEachHandler::Execute(const Context& ctx, schema::Task task, PipelineContext& pc) {
  if (!Exec) return fail("for_each: executor not wired (internal error)");
  if (ctx.Depth() > kNestingLimit - 1) {
    return fail(base::Sprintf("for_each: nesting limit of %d reached", kNestingLimit));
  }
  const Context inner = ctx.WithDepth(ctx.Depth() + 1);

  const std::string folder(base::TrimSpace(task.target));
  if (folder.empty()) return fail("for_each: the folder (target) is required");
  auto checked = pathguard::CheckPath(folder, pathguard::PathUse::kRead);
  if (!checked) return pathRefusal(checked.error(), "for_each:");

  const std::string match = payload::Text(task.payload, "match").value_or("");
  auto matcher = FileMatcher::New(match);
  if (!matcher) return fail("for_each: bad match pattern " + matcher.error());

  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(sysutil::ToPath(*checked), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string name = sysutil::FromPath(it->path().filename());
    if (name.starts_with('.') || !matcher->Matches(name)) continue;
    files.push_back(sysutil::FromPath(it->path()));
  }
  if (ec) {
    return fail(base::Sprintf("for_each: cannot open the folder %q: %v", folder, ec.message()));
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) return fail(base::Sprintf("for_each: no matching files in %q", folder));
  if (files.size() > kMaxLoopFiles) {
    return fail(base::Sprintf(
        "for_each: %d files found; the most one step will handle is %d. Point it at a smaller folder",
        files.size(), kMaxLoopFiles));
  }

  const json* steps_in = payload::Find(task.payload, "steps");
  if (!steps_in || !steps_in->is_array() || steps_in->empty()) {
    return fail("for_each: payload.steps is required: the steps to run for each file");
  }
  json steps = *steps_in;
  fillTriggers(steps);
  std::string steps_text = base::WriteJSON(steps);
  // The file's path and name reach the steps as ready values (inputs below), never as recipe
  // text, so a name such as "{{env.KORVO_SECRETS_PASSPHRASE}}.pdf" stays a name. The two other
  // spellings of the path become {{item}}, a name healing leaves alone.
  steps_text = base::ReplaceAll(steps_text, "{{item_path}}", "{{item}}");
  steps_text = base::ReplaceAll(steps_text, "{{item_file}}", "{{item}}");

  std::vector<FileOutcome> results;
  int worked = 0, skipped = 0, already = 0, failed = 0;
  std::string first_problem;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (ctx.Cancelled()) {
      if (first_problem.empty()) first_problem = "the run was cancelled: " + ctx.Reason();
      break;
    }
    const std::string& path = files[i];
    const std::string number = std::to_string(i + 1);
    FileOutcome r{.name = sysutil::FromPath(sysutil::ToPath(path).filename())};
    const std::string recipe =
        R"({"workflow_id":)" + base::WriteJSON(json(task.id + "_file_" + number)) +
        R"(,"description":"one file of a for_each step","tasks":)" + steps_text + "}";
    const RunInputs inputs = {{"item", path},          {"item_path", path}, {"item_file", path},
                              {"item_name", r.name},   {"item_number", number}};
    RecipeRun run = Exec(inner, recipe, inputs);
    if (!run.error.empty()) {
      r.error = run.error;
    } else if (!run.success) {
      r.error = firstFailure(run.result_json);
    } else {
      r.ok = true;
      r.skipped = finalStepSkipped(run.result_json);
    }
    if (r.ok) {
      ++(r.skipped ? skipped : worked);
    } else if (r.error.find("already in the spreadsheet") != std::string::npos) {
      ++already;
    } else {
      ++failed;
      if (first_problem.empty()) first_problem = r.name + ": " + r.error;
    }
    pc.ReportItem({.task_id = task.id,
                   .number = static_cast<int>(i + 1),
                   .total = static_cast<int>(files.size()),
                   .name = r.name,
                   .ok = r.ok,
                   .error = r.error});
    results.push_back(std::move(r));
  }

  std::string data = summary(files.size(), worked, skipped, already, failed, results);
  if (worked > 0) return {.Success = true, .Data = std::move(data)};
  if (already > 0 || skipped > 0) {
    std::string warning = base::Sprintf("nothing new: %d already in the spreadsheet, %d skipped",
                                        already, skipped);
    if (!first_problem.empty()) {
      warning += base::Sprintf("; %d had another problem, first: %s", failed, first_problem);
    }
    return {.Success = true, .Data = std::move(data), .Meta = {{"warning", warning}}};
  }
  if (first_problem.empty() && !results.empty()) first_problem = results.front().error;
  return {.Success = false,
          .Data = std::move(data),
          .Error = base::Sprintf("for_each: none of the %d files worked; first problem: %s",
                                 files.size(), first_problem)};
}

}  // namespace korvo::handlers
