/*
 * Checks JSON writing that keeps member order. The workflow schema must come out with its members
 * in declaration order. The Ordered list writer must keep its pairs as listed and leave characters
 * such as < and & unescaped.
 */
#include "schema/jsonschema.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvo::schema {
namespace {

TEST(KorvoJSONSchema, KeepsMemberOrderAndSortsTables) {
  // Properties keep declaration order, while the keys inside each schema object (items,
  // properties, required, type, minItems) come out sorted, so a change to either order breaks this
  // exact string.
  EXPECT_EQ(
      base::WriteJSON(KorvoJSONSchema()),
      R"({"properties":{"workflow_id":{"type":"string"},"description":{"type":"string"},"tasks":{"items":{"properties":{"id":{"type":"string"},"trigger":{"type":"string"},"action_type":{"enum":["file_op","http_request","ai_call","notify","transform","for_each","run_script","human_checkpoint","invoke_recipe","browser_op","gui_op"],"type":"string"},"target":{"type":"string"},"payload":{"type":"object"},"output":{"type":"object"},"run_if":{"type":"string"}},"required":["id","trigger","action_type","target"],"type":"object"},"minItems":1,"type":"array"}},"required":["workflow_id","description","tasks"],"type":"object"})");
}

TEST(Ordered, WritesInListOrderWithoutEscaping) {
  Ordered o = {{"z", "<b>&"}, {"a", 1}, {"m", nlohmann::ordered_json::array({true, nullptr})}};
  EXPECT_EQ(WriteOrdered(o), R"({"z":"<b>&","a":1,"m":[true,null]})");
  EXPECT_EQ(WriteOrdered({}), "{}");
}

}  // namespace
}  // namespace korvo::schema
