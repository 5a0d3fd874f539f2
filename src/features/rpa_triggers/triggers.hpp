// The trigger services of the app: the runtime behind the RPA engine's trigger seam (timers,
// cron, hotkeys, the webhook server), the list the front end shows, and the restore of the
// stored triggers at start-up.
#pragma once

#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa_triggers {

// One item of the trigger list; the webhook's token is never in it.
struct RpaTriggerInfo {
  std::string id;
  std::string kind;
  std::string workflowId;
  std::string detail;
  std::string nextFire;  // local time, or empty
};

// Makes this area's runtime the one the arming nodes and deletion go through.
void install_trigger_runtime(app::App& app);

// The stored triggers in file order, with their details and next firing times ("每 90 秒",
// the cron expression, the keys, "127.0.0.1:PORT/rpa/trigger").
std::vector<RpaTriggerInfo> rpa_list_triggers(app::App& app);

// Arms every stored trigger in file order; one that cannot be armed is logged
// ("恢复 RPA 触发器失败：…") and skipped. Throws only when the store cannot be read.
void rpa_restore_triggers(app::App& app);

}  // namespace halcyra::rpa_triggers

HALCYRA_RECORD(halcyra::rpa_triggers::RpaTriggerInfo, "RpaTriggerInfo", field("id", &T::id),
               field("kind", &T::kind), field("workflowId", &T::workflowId),
               field("detail", &T::detail), field("nextFire", &T::nextFire));
