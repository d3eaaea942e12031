// Text checks on the answers of language models: fences and loose keys cleaned away, made-up
// values caught against the document they came from, expected kinds of answer checked, answers
// voted on field by field, refusals recognised. Pure functions of their texts; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::handlers {

// "" when every value of a column named in check_columns is found in the document (as letters
// and digits, as a number, or as a date); else the sentence for the first that is not:
// "the <header> \"<value>\" is not in the document (the AI may have made it up)".
std::string notInDocument(const std::vector<std::string>& headers,
                          const std::vector<std::string>& values,
                          const std::vector<std::string>& check_columns, std::string_view document);

// The answer without a surrounding ``` fence (and its language word), loose JSON keys repaired.
std::string stripCodeFence(std::string_view answer);

// A "{...}" answer that is not valid JSON, repaired when the loose-syntax repair makes it a
// valid object; any other answer unchanged.
std::string fixUnquotedJSONKeys(std::string_view answer);

// Whether the answer is a recipe, and the one message text it carries ("" when none or many).
struct RecipeOutput {
  bool is_recipe = false;
  std::string carried;
};
RecipeOutput looksLikeRecipeOutput(std::string_view answer);

// An extraction that claims a match (is_bill or matches yes/true) but none of whose values is in
// the document after the source's document marker, rewritten as a non-match with empty values;
// any other answer unchanged.
std::string groundDocumentJSON(std::string_view answer, std::string_view source);

// The answer's value (possibly cleaned) and, when it failed, the problem ("" when it passed).
struct ImplicitCheck {
  std::string value;
  std::string problem;
};
ImplicitCheck ValidateImplicitOutput(std::string_view answer, std::string_view source,
                                     const nlohmann::json& payload);

bool valueAppearsInSource(std::string_view value, std::string_view source);

// White space collapsed; above 80 bytes, the first 80 and "...".
std::string cutPreview(std::string_view text);

// The majority answer (a JSON object voted member by member, or a plain text) and, when there is
// none, the disagreement ("" when they agree).
struct Agreement {
  std::string agreed;
  std::string disagreement;
};
Agreement agreeOn(const std::vector<std::string>& answers);

bool looksLikeCannotDoIt(std::string_view answer);
bool looksLikeModelPolicyRefusal(std::string_view answer);
bool IsSafetyVerdict(std::string_view answer);

}  // namespace korvo::handlers
