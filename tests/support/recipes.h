// Recipes as tests compare them: a step shown by the members it sets, so an expected recipe
// names only what matters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "schema/workflow.h"

namespace korvo::test {

// The steps as a JSON list: id, action_type and target always; trigger, payload, run_if,
// store_as and next only when set.
inline nlohmann::json StepsOf(const schema::Workflow& wf) {
  nlohmann::json steps = nlohmann::json::array();
  for (const schema::Task& t : wf.tasks) {
    nlohmann::json s = {{"id", t.id}, {"action_type", t.action_type}, {"target", t.target}};
    if (!t.trigger.empty()) s["trigger"] = t.trigger;
    if (t.payload.is_object() && !t.payload.empty()) s["payload"] = t.payload;
    if (!t.run_if.empty()) s["run_if"] = t.run_if;
    if (!t.output.store_as.empty()) s["store_as"] = t.output.store_as;
    if (t.next) {
      if (!t.next->Always.empty()) {
        s["next"] = t.next->Always;
      } else {
        s["next"] = {{"on_success", t.next->OnSuccess}, {"on_failure", t.next->OnFailure}};
      }
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// Reads a recipe that the test wrote; a fixture that does not read is a fault of the test.
inline schema::Workflow ReadRecipe(std::string_view text) {
  auto wf = schema::ParseWorkflow(text);
  EXPECT_TRUE(wf) << (wf ? "" : wf.error()) << "\n" << text;
  return wf ? *wf : schema::Workflow{};
}

// Heals a healed recipe once more: nothing may change and no note may come.
inline void ExpectHealedStays(const schema::Workflow& healed) {
  schema::Workflow again = healed;
  const std::vector<std::string> notes = again.Heal();
  EXPECT_EQ(notes, std::vector<std::string>{}) << schema::WriteWorkflow(healed, 2);
  EXPECT_EQ(schema::WriteWorkflow(again), schema::WriteWorkflow(healed));
}

}  // namespace korvo::test
