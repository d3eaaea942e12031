// The healing driver. No repair pass is wired in yet: healing currently changes nothing.
#include "schema/heal.h"

#include "schema/workflow.h"

namespace korvo::schema {

std::vector<std::string> Workflow::Heal() { return {}; }

}  // namespace korvo::schema
