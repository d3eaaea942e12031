// run_if conditions: any text is true, false or refused with a sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/condition.h"
#include "runtime/context.h"

// Evaluates any bytes as a condition against a context holding a number, a JSON document and an
// empty value, and requires every refusal to carry a message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  runtime::pipelineContext pc(nullptr);
  pc.set("price", "79999.5");
  pc.set("doc", R"({"status":"ok","items":[1,2,3]})");
  pc.set("empty", "");
  auto result = runtime::EvaluateCondition(text, pc);
  if (!result) fuzz::Require(!result.error().empty(), "a refusal has a sentence");
  (void)runtime::unquoteConditionLiteral(text);
  return 0;
}
