#include "features/rpa_triggers/triggers.hpp"

#include <ctime>
#include <memory>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "features/rpa/trigger_store.hpp"
#include "features/rpa_triggers/hotkeys.hpp"
#include "features/rpa_triggers/schedule.hpp"
#include "features/rpa_triggers/timers.hpp"
#include "features/rpa_triggers/webhook.hpp"
#include "util/error.hpp"

namespace halcyra::rpa_triggers {

using rpa::PersistedTrigger;

namespace {

class Runtime : public rpa::RpaTriggerRuntime {
 public:
  void arm_interval(app::App& app, const std::string& workflow_id,
                    std::uint64_t seconds) override {
    TriggerTimers::of(app).arm_interval(workflow_id, seconds);
  }
  void arm_cron(app::App& app, const std::string& workflow_id,
                const std::string& expression) override {
    TriggerTimers::of(app).arm_cron(workflow_id, expression);
  }
  void arm_hotkey(app::App& app, const std::string& workflow_id, const std::string& keys,
                  const PersistedTrigger& record) override {
    HotkeyTriggers::of(app).register_trigger(app, workflow_id, keys);
    rpa::rpa_trigger_add(app, record);
  }
  std::uint16_t start_webhook(app::App& app, const std::string& workflow_id, std::uint16_t port,
                              const std::string& token) override {
    return WebhookTriggers::of(app).start(app, workflow_id, port, token);
  }
  // A listener that never started, or one of another record, is no reason to keep a record.
  void disarm(app::App& app, const PersistedTrigger& t) override {
    switch (t.kind) {
      case PersistedTrigger::Kind::kInterval:
        TriggerTimers::of(app).disarm_interval(t.workflow_id);
        break;
      case PersistedTrigger::Kind::kCron: TriggerTimers::of(app).disarm_cron(t.workflow_id); break;
      case PersistedTrigger::Kind::kHotkey:
        HotkeyTriggers::of(app).release_if_registered(app, t.keys);
        break;
      case PersistedTrigger::Kind::kWebhook:
        WebhookTriggers::of(app).stop_for(t.workflow_id, t.port);
        break;
    }
  }
};

void arm(app::App& app, const PersistedTrigger& recorded) {
  PersistedTrigger t = rpa::rpa_trigger_resolved(app, recorded);
  switch (t.kind) {
    case PersistedTrigger::Kind::kInterval:
      TriggerTimers::of(app).arm_interval(t.workflow_id, t.seconds);
      break;
    case PersistedTrigger::Kind::kCron:
      TriggerTimers::of(app).arm_cron(t.workflow_id, t.expression);
      break;
    case PersistedTrigger::Kind::kHotkey:
      HotkeyTriggers::of(app).register_trigger(app, t.workflow_id, t.keys);
      break;
    case PersistedTrigger::Kind::kWebhook:
      WebhookTriggers::of(app).start(app, t.workflow_id, t.port, t.token);
      break;
  }
}

RpaTriggerInfo describe(const PersistedTrigger& t, std::time_t now) {
  RpaTriggerInfo info;
  info.id = rpa::rpa_trigger_id(t);
  info.workflowId = t.workflow_id;
  switch (t.kind) {
    case PersistedTrigger::Kind::kInterval:
      info.kind = "interval";
      info.detail = "每 " + std::to_string(t.seconds) + " 秒";
      info.nextFire = local_time_after(now, t.seconds);
      break;
    case PersistedTrigger::Kind::kCron:
      info.kind = "cron";
      info.detail = t.expression;
      try {
        info.nextFire = cron_next_fire(t.expression, now);
      } catch (const util::Error&) {
        info.nextFire.clear();
      }
      break;
    case PersistedTrigger::Kind::kHotkey:
      info.kind = "hotkey";
      info.detail = t.keys;
      break;
    case PersistedTrigger::Kind::kWebhook:
      info.kind = "webhook";
      info.detail = "127.0.0.1:" + std::to_string(t.port) + "/rpa/trigger";
      break;
  }
  return info;
}

}  // namespace

void install_trigger_runtime(app::App& app) {
  auto& services = rpa::RpaTriggerServices::of(app);
  if (!services.runtime()) services.install(std::make_shared<Runtime>());
}

std::vector<RpaTriggerInfo> rpa_list_triggers(app::App& app) {
  std::vector<PersistedTrigger> triggers = rpa::rpa_load_triggers(app);
  const std::time_t now = std::time(nullptr);
  std::vector<RpaTriggerInfo> out;
  out.reserve(triggers.size());
  for (const auto& t : triggers) out.push_back(describe(t, now));
  return out;
}

void rpa_restore_triggers(app::App& app) {
  install_trigger_runtime(app);
  std::vector<PersistedTrigger> triggers = rpa::rpa_load_triggers(app);
  for (const auto& t : triggers) {
    try {
      arm(app, t);
    } catch (const std::exception& e) {
      app::log::warn(std::string("恢复 RPA 触发器失败：") + app::failure_text(e));
    }
  }
}

}  // namespace halcyra::rpa_triggers
