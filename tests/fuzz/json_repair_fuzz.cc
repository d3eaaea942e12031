// The repairs of broken recipe JSON: whatever the bytes, they end, and a repair that changes the
// text gives a JSON object that the recipe reader takes or refuses with a sentence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "schema/repair_backslashes.h"
#include "schema/repair_json.h"
#include "schema/workflow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string repaired = schema::RepairTruncatedJSON(text);
  if (repaired != text) fuzz::Require(base::IsJSONObject(repaired), "a repair gives an object");
  (void)schema::fixLooseJSONSyntax(text);
  (void)schema::closeBrackets(text);
  const std::string slashes = schema::RepairBackslashes(text);
  auto wf = schema::ParseWorkflow(repaired);
  if (!wf) fuzz::Require(!wf.error().empty(), "a refusal has a sentence");
  if (!slashes.empty()) (void)schema::ParseWorkflow(slashes);
  return 0;
}
