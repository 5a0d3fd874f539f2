// The trigger-arming nodes: a workflow arms an interval, cron, hotkey or local webhook trigger
// that later starts another workflow; the trigger is started first and recorded only when
// that worked, so it is armed again at the next start. The record shows the run's secrets as
// their placeholders (a webhook token from a credential stays in the credential store) and is
// resolved again when the triggers are armed at the next start.
#pragma once

#include <cstdint>
#include <string>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

void rpa_arm_interval_node(app::App& app, const std::string& workflow_id, std::uint64_t seconds,
                           const RpaSecretMask& secrets);
void rpa_arm_cron_node(app::App& app, const std::string& workflow_id, const std::string& expression,
                       const RpaSecretMask& secrets);
// Answers the port the webhook listens on. The record keeps `recorded_token` (the token with
// its credentials as their placeholders), masked.
std::uint16_t rpa_arm_webhook_node(app::App& app, const std::string& workflow_id,
                                   std::uint16_t port, const std::string& token,
                                   const std::string& recorded_token,
                                   const RpaSecretMask& secrets);

RpaNodeOutput rpa_trigger_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
