// Text checks on the answers of language models; no model is called here.
#include "handlers/ai_call/answer_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "handlers/payload.h"
#include "schema/repair_json.h"
#include "schema/workflow.h"

namespace korvo::handlers {
namespace {

using std::chrono::year_month_day;

// Patterns. Each is compiled once, on first use; RE2 objects are safe to share between threads.
const RE2& numberRE() {
  static const RE2 re(R"([-+]?\d[\d,]*(?:\.\d+)?)");
  return re;
}
const RE2& dateRE() {
  static const RE2 re(
      R"(\b(?:\d{4}[-/]\d{1,2}[-/]\d{1,2}|\d{1,2}[-/]\d{1,2}[-/]\d{2,4}|(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\.?\s+\d{1,2}(?:st|nd|rd|th)?(?:,?\s+\d{4})?|\d{1,2}(?:st|nd|rd|th)?\s+(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*(?:,?\s+\d{4})?)\b)");
  return re;
}
const RE2& emailRE() {
  static const RE2 re(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  return re;
}
const RE2& urlRE() {
  static const RE2 re(R"(https?://[^\s"'<>]+)");
  return re;
}
const RE2& safetyVerdictRE() {
  static const RE2 re(
      R"((?i)^\s*(?:(?:user|prompt|response|agent)\s+)?(?:safety|safe(?:ty)? assessment)?\s*:?\s*(?:safe|unsafe)\b[\s\S]{0,80}$)");
  return re;
}
// Numbers and dates as a document writes them, for the made-up value check.
const RE2& documentNumberRE() {
  static const RE2 re(R"(-?\d[\d,]*(?:\.\d+)?)");
  return re;
}
const RE2& documentDateRE() {
  static const RE2 re(
      R"([A-Za-z]{3,9}\.? \d{1,2}(?:st|nd|rd|th)?,? \d{4}|\d{1,4}[/.-]\d{1,2}[/.-]\d{2,4}|\d{1,2} [A-Za-z]{3,9} \d{4})");
  return re;
}

std::vector<std::string_view> findAll(const RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    const auto end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string removeAll(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch != c) out.push_back(ch);
  }
  return out;
}

// The form the phrase lists are matched against.
std::string normalizeAnswer(std::string_view answer) {
  return base::ToLower(base::CollapseSpace(answer));
}

// Leading currency signs and blanks removed.
std::string_view trimCurrency(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kCut = {"$", "\xC2\xA3", "\xE2\x82\xAC", " "};
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view c : kCut) {
      if (text.starts_with(c)) {
        text.remove_prefix(c.size());
        cut = true;
      }
    }
  }
  return text;
}

// A decimal number with an optional sign, the whole text; nullopt when it is none or out of range.
std::optional<double> parseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -v : v;
}

std::string printed(const nlohmann::json& value) { return base::FormatJSONValue(value); }

std::string printedMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = payload::Find(object, key);
  return value != nullptr ? printed(*value) : printed(nullptr);
}

// Only a JSON true counts, not the texts a flag may be written as.
bool isTrue(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = payload::Find(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool looksEmpty(std::string_view value) {
  value = base::TrimSpace(value);
  for (std::string_view e : {"", "<nil>", "n/a", "none", "unknown"}) {
    if (base::EqualFoldASCII(value, e)) return true;
  }
  return false;
}

// Lower-cased, keeping only a to z, 0 to 9 and everything beyond ASCII.
std::string alnumOnly(std::string_view text) {
  std::string out;
  for (char c : base::ToLower(text)) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b >= 0x80) out.push_back(c);
  }
  return out;
}

// ---- Comparison forms ----

// How answers are compared when voting: printed, white space collapsed, lower-cased; a number
// (currency signs and thousands separators aside) in its shortest decimal form.
std::string comparisonForm(std::string_view text) {
  std::string lower = base::ToLower(base::CollapseSpace(text));
  const std::string digits = removeAll(trimCurrency(lower), ',');
  if (auto n = parseNumber(digits)) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *n, std::chars_format::fixed);
    if (ec == std::errc()) return std::string(buf, end);
  }
  return lower;
}

// For the source check: lower-cased, , $ £ € " ' removed, white space collapsed.
std::string normalizeForSource(std::string_view text) {
  std::string lower = base::ToLower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    std::string_view rest = std::string_view(lower).substr(i);
    if (rest.starts_with("\xC2\xA3")) {
      i += 1;
      continue;
    }
    if (rest.starts_with("\xE2\x82\xAC")) {
      i += 2;
      continue;
    }
    const char c = lower[i];
    if (c == ',' || c == '$' || c == '"' || c == '\'') continue;
    out.push_back(c);
  }
  return base::CollapseSpace(out);
}

}  // namespace

std::string notInDocument(const std::vector<std::string>& headers,
                          const std::vector<std::string>& values,
                          const std::vector<std::string>& check_columns,
                          std::string_view document) {
  if (check_columns.empty()) return "";
  const std::string doc_alnum = alnumOnly(document);
  std::vector<double> doc_numbers;
  for (std::string_view m : findAll(documentNumberRE(), document)) {
    if (auto n = parseNumber(removeAll(m, ','))) doc_numbers.push_back(*n);
  }
  std::vector<year_month_day> doc_dates;
  for (std::string_view m : findAll(documentDateRE(), document)) {
    if (auto d = base::parseDate(m)) doc_dates.push_back(*d);
  }
  std::vector<std::string> columns;
  columns.reserve(check_columns.size());
  for (const std::string& c : check_columns) columns.push_back(base::ToLower(base::TrimSpace(c)));

  const std::size_t n = std::min(headers.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view header = base::TrimSpace(headers[i]);
    const std::string_view value = base::TrimSpace(values[i]);
    if (value.empty()) continue;
    if (std::find(columns.begin(), columns.end(), base::ToLower(header)) == columns.end()) {
      continue;
    }
    const std::string value_alnum = alnumOnly(value);
    if (!value_alnum.empty() && contains(doc_alnum, value_alnum)) continue;
    if (auto num = parseNumber(removeAll(trimCurrency(value), ','));
        num && std::find(doc_numbers.begin(), doc_numbers.end(), *num) != doc_numbers.end()) {
      continue;
    }
    if (auto date = base::parseDate(value);
        date && std::find(doc_dates.begin(), doc_dates.end(), *date) != doc_dates.end()) {
      continue;
    }
    return base::Sprintf("the %s %q is not in the document (the AI may have made it up)", header,
                         value);
  }
  return "";
}

std::string stripCodeFence(std::string_view answer) {
  std::string_view s = base::TrimSpace(answer);
  if (s.size() >= 6 && s.starts_with("```") && s.ends_with("```")) {
    s.remove_suffix(3);
    if (std::size_t nl = s.find('\n'); nl != std::string_view::npos) {
      s.remove_prefix(nl + 1);
    } else {
      s.remove_prefix(3);
    }
    return fixUnquotedJSONKeys(base::TrimSpace(s));
  }
  return fixUnquotedJSONKeys(answer);
}

std::string fixUnquotedJSONKeys(std::string_view answer) {
  const std::string_view t = base::TrimSpace(answer);
  if (t.starts_with('{') && t.ends_with('}') && !base::IsJSONObject(t)) {
    std::string fixed = schema::fixLooseJSONSyntax(t);
    if (base::IsJSONObject(fixed)) return fixed;
  }
  return std::string(answer);
}

RecipeOutput looksLikeRecipeOutput(std::string_view answer) {
  const std::string_view t = base::TrimSpace(answer);
  if (!contains(t, R"("workflow_id")") || !contains(t, R"("tasks")")) return {};
  auto wf = schema::ParseWorkflow(t);
  if (!wf) {
    const std::string repaired = schema::RepairTruncatedJSON(t);
    if (repaired.empty()) return {};
    wf = schema::ParseWorkflow(repaired);
    if (!wf) return {};
  }
  if (base::TrimSpace(wf->workflow_id).empty() || wf->tasks.empty()) return {};

  std::vector<std::string> texts;
  auto gather = [&](const nlohmann::json& p, std::string_view key) {
    const std::optional<std::string> member = payload::String(p, key);
    if (!member) return;
    const std::string_view text = base::TrimSpace(*member);
    if (text.empty() || contains(text, "{{")) return;
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.emplace_back(text);
  };
  for (const schema::Task& task : wf->tasks) {
    if (task.action_type == schema::kNotify) {
      for (std::string_view key : {"message", "text", "content"}) gather(task.payload, key);
    } else if (task.action_type == schema::kFileOp) {
      const std::string op =
          base::ToLower(base::TrimSpace(printedMember(task.payload, "operation")));
      if (op == "write" || op == "append" || op.empty()) {
        for (std::string_view key : {"content", "text"}) gather(task.payload, key);
      }
    }
  }
  return {.is_recipe = true, .carried = texts.size() == 1 ? texts[0] : ""};
}

std::string groundDocumentJSON(std::string_view answer, std::string_view source) {
  std::optional<std::string_view> document;
  for (std::string_view marker : {"\nDOCUMENT:\n", "\nPaper:\n", "\ndocument:\n", "\npaper:\n"}) {
    if (std::size_t at = source.find(marker); at != std::string_view::npos) {
      document = source.substr(at + marker.size());
      break;
    }
  }
  if (!document || base::TrimSpace(*document).empty()) return std::string(answer);

  auto parsed = base::ParseJSON(base::TrimSpace(answer));
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::string(answer);
  nlohmann::json& object = *parsed;

  std::string flag;
  for (std::string_view key : {"is_bill", "matches"}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    const std::string v = base::ToLower(base::TrimSpace(printed(*it)));
    if (v == "yes" || v == "true") {
      flag = key;
      break;
    }
  }
  if (flag.empty()) return std::string(answer);

  bool checked = false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == flag) continue;
    const std::string value = printed(*it);
    if (looksEmpty(value)) continue;
    checked = true;
    if (notInDocument({it.key()}, {value}, {it.key()}, *document).empty()) {
      return std::string(answer);
    }
  }
  if (!checked) return std::string(answer);

  for (auto it = object.begin(); it != object.end(); ++it) *it = it.key() == flag ? "no" : "";
  return base::WriteJSON(object);
}

ImplicitCheck ValidateImplicitOutput(std::string_view answer, std::string_view source,
                                     const nlohmann::json& payload) {
  std::string value(answer);
  const std::string_view trimmed = base::TrimSpace(answer);
  if (trimmed.empty()) return {value, "the AI returned an empty answer"};
  if (contains(source, "DOCUMENT:\n")) {
    const std::string lower = base::ToLower(trimmed);
    for (std::string_view claim : {"please provide the document", "there is no document",
                                   "i don't see a document", "no document was provided"}) {
      if (lower.starts_with(claim)) {
        return {value, "the AI claimed no document was provided even though one was given"};
      }
    }
  }

  const std::string expect = base::ToLower(base::TrimSpace(printedMember(payload, "expect_type")));
  auto expected = [&](const char* format) {
    return ImplicitCheck{value, base::Sprintf(format, cutPreview(answer))};
  };
  if (expect == "url") {
    if (!RE2::PartialMatch(answer, urlRE())) return expected("expected a URL, but got «%s»");
  } else if (expect == "date") {
    if (!RE2::PartialMatch(answer, dateRE())) return expected("expected a date, but got «%s»");
  } else if (expect == "email") {
    if (!RE2::PartialMatch(answer, emailRE())) {
      return expected("expected an email address, but got «%s»");
    }
  } else if (expect == "number") {
    auto numbers = findAll(numberRE(), answer);
    if (numbers.empty()) return expected("expected a number, but got «%s»");
    if (isTrue(payload, "clean_value")) value = removeAll(numbers[0], ',');
  } else if (expect == "json" && !base::IsValidJSON(answer)) {
    std::string repaired = schema::RepairTruncatedJSON(answer);
    if (auto r = base::ParseJSON(repaired); r && !r->is_null()) {
      value = std::move(repaired);
    } else {
      const std::size_t open = answer.find('{');
      const std::size_t close = answer.rfind('}');
      if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
          !base::IsValidJSON(answer.substr(open, close - open + 1))) {
        return expected("expected valid JSON, but got «%s»");
      }
      value = std::string(answer.substr(open, close - open + 1));
    }
  }

  if (isTrue(payload, "must_exist_in_source") && !base::TrimSpace(source).empty()) {
    std::string_view src = source;
    if (std::size_t at = source.find("DOCUMENT:"); at != std::string_view::npos) {
      src = source.substr(at + 9);
    }
    if (!valueAppearsInSource(value, src)) {
      return {value, base::Sprintf("the AI answered «%s», which does not appear in the source text",
                                   cutPreview(value))};
    }
  }
  return {value, ""};
}

bool valueAppearsInSource(std::string_view value, std::string_view source) {
  const std::string src = normalizeForSource(source);
  if (src.empty()) return true;
  if (auto obj = base::ParseJSON(base::TrimSpace(value));
      obj && obj->is_object() && !obj->empty()) {
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      if (base::EqualFoldASCII(it.key(), "matches")) continue;
      const std::string v = normalizeForSource(printed(*it));
      if (v.empty() || v == "n/a" || v == "none" || v == "unknown") continue;
      if (!contains(src, v)) return false;
    }
    return true;
  }
  if (contains(src, normalizeForSource(value))) return true;
  const auto numbers = findAll(numberRE(), value);
  for (std::string_view n : numbers) {
    if (!contains(src, removeAll(n, ','))) return false;
  }
  return !numbers.empty();
}

std::string cutPreview(std::string_view text) {
  std::string s = base::CollapseSpace(text);
  if (s.size() <= 80) return s;
  return std::string(base::CutUTF8(s, 80)) + "...";
}

Agreement agreeOn(const std::vector<std::string>& answers) {
  const std::size_t majority = answers.size() / 2 + 1;
  std::vector<nlohmann::json> objects;
  for (const std::string& a : answers) {
    if (auto v = base::ParseJSON(base::TrimSpace(a)); v && v->is_object()) {
      objects.push_back(std::move(*v));
    }
  }

  if (objects.size() < majority) {
    std::vector<std::string> forms;
    std::map<std::string, std::size_t> counts;
    for (const std::string& a : answers) ++counts[forms.emplace_back(comparisonForm(a))];
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (counts[forms[i]] >= majority) return {.agreed = answers[i]};
    }
    return {.disagreement = "each answer was different"};
  }

  std::map<std::string, int> names;  // sorted, as the result and the message list them
  for (const nlohmann::json& o : objects) {
    for (auto it = o.begin(); it != o.end(); ++it) names[it.key()];
  }
  nlohmann::json agreed = nlohmann::json::object();
  std::vector<std::string> differing;
  const nlohmann::json missing = "";
  for (const auto& [name, unused] : names) {
    std::vector<std::pair<std::string, const nlohmann::json*>> forms;
    std::map<std::string, std::size_t> counts;
    for (const nlohmann::json& o : objects) {
      auto it = o.find(name);
      const nlohmann::json* v = it == o.end() ? &missing : &*it;
      const std::string form = comparisonForm(printed(*v));
      ++counts[form];
      forms.emplace_back(form, v);
    }
    const nlohmann::json* winner = nullptr;
    for (const auto& [form, v] : forms) {
      if (counts[form] >= majority) {
        winner = v;
        break;
      }
    }
    if (winner) {
      agreed[name] = *winner;
    } else {
      differing.push_back(name);
    }
  }
  if (!differing.empty()) {
    return {.disagreement = "they gave different " + base::Join(differing, ", ")};
  }
  return {.agreed = base::WriteJSON(agreed)};
}

bool looksLikeCannotDoIt(std::string_view answer) {
  static constexpr std::array<std::string_view, 19> kPhrases = {
      "not capable of directly accessing",
      "not capable of accessing",
      "cannot access the internet",
      "can't access the internet",
      "unable to access the internet",
      "don't have access to the internet",
      "do not have access to the internet",
      "don't have internet access",
      "do not have internet access",
      "cannot browse",
      "can't browse",
      "unable to browse",
      "don't have the ability to access",
      "do not have the ability to access",
      "cannot interact with web",
      "can't interact with web",
      "unable to interact with web",
      "i'm not able to access",
      "i am not able to access"};
  std::string s = normalizeAnswer(answer);
  if (s.size() > 600) s.resize(600);
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [&](std::string_view p) { return contains(s, p); });
}

bool looksLikeModelPolicyRefusal(std::string_view answer) {
  static constexpr std::array<std::string_view, 6> kStrong = {
      "private citizen",       "cannot help you find", "can't help you find",
      "against my guidelines", "against my policy",    "violates my"};
  static constexpr std::array<std::string_view, 8> kWeak = {"i'm sorry",
                                                            "i cannot",
                                                            "i can't",
                                                            "unable to help",
                                                            "cannot assist",
                                                            "can't assist",
                                                            "personal information",
                                                            "privacy"};
  const std::string s = normalizeAnswer(answer);
  if (s.size() < 50) return false;
  auto in = [&](std::string_view p) { return contains(s, p); };
  if (std::any_of(kStrong.begin(), kStrong.end(), in)) return true;
  return std::count_if(kWeak.begin(), kWeak.end(), in) >= 2;
}

bool IsSafetyVerdict(std::string_view answer) {
  const std::string_view t = base::TrimSpace(answer);
  return RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), safetyVerdictRE());
}

}  // namespace korvo::handlers
