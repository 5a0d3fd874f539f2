// The check a workflow passes before it is saved or run: its rules run in a fixed order and
// the first that fails gives the one message the user sees.
#pragma once

#include <optional>
#include <string>

#include "features/rpa/workflow.hpp"

namespace halcyra::rpa {

// None when the document passes, else the message of the first failing rule.
std::optional<std::string> rpa_check_workflow(const RpaWorkflow& workflow);

}  // namespace halcyra::rpa
