// The persisted workflow triggers ("rpa/triggers.json": interval, cron, hotkey and webhook
// records, in the order they were added) and the seam to the services that run triggers.
// Adding replaces the record a new one collides with; deleting stops the running trigger
// first, then rewrites the file through a temporary one beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halcyra::app {
class App;
}

namespace halcyra::rpa {

struct PersistedTrigger {
  enum class Kind { kInterval, kCron, kHotkey, kWebhook };
  Kind kind = Kind::kInterval;
  std::string workflow_id;
  std::uint64_t seconds = 0;  // interval
  std::string expression;     // cron
  std::string keys;           // hotkey
  std::uint16_t port = 0;     // webhook
  std::string token;          // webhook
};

// "interval:<workflow>", "cron:<workflow>", "hotkey:<keys>", "webhook:<workflow>".
std::string rpa_trigger_id(const PersistedTrigger& trigger);

std::filesystem::path rpa_triggers_dir(const app::App& app);
// No file gives no records; a file that does not read as the records fails whole
// ("读取触发器配置失败：…", "触发器配置格式错误：…").
std::vector<PersistedTrigger> rpa_load_triggers(const app::App& app);
// Written to "triggers.json.tmp" (owner-only, it holds webhook tokens), then renamed over
// "triggers.json".
void rpa_save_triggers(const app::App& app, const std::vector<PersistedTrigger>& triggers);
// Removes the records the new one collides with, appends it and saves.
void rpa_trigger_add(app::App& app, const PersistedTrigger& trigger);
// The record as it runs: the credential placeholders its texts were recorded with replaced by
// the secrets stored under their names (the store's text when one cannot be read).
PersistedTrigger rpa_trigger_resolved(app::App& app, const PersistedTrigger& trigger);
// Stops the trigger with that id, then removes it from the file; "触发器不存在".
void rpa_delete_trigger(app::App& app, const std::string& id);

// The services that run armed triggers (timers, cron tasks, global hotkeys, the local webhook
// server). Each starter checks its own arguments and throws util::Error with its text.
class RpaTriggerRuntime {
 public:
  virtual ~RpaTriggerRuntime() = default;
  virtual void arm_interval(app::App& app, const std::string& workflow_id,
                            std::uint64_t seconds) = 0;
  virtual void arm_cron(app::App& app, const std::string& workflow_id,
                        const std::string& expression) = 0;
  // Registers the hotkey and records it (the record as given: the run's secrets masked).
  virtual void arm_hotkey(app::App& app, const std::string& workflow_id, const std::string& keys,
                          const PersistedTrigger& record) = 0;
  // Answers the port the server listens on.
  virtual std::uint16_t start_webhook(app::App& app, const std::string& workflow_id,
                                      std::uint16_t port, const std::string& token) = 0;
  // Stops what the record runs (nothing running is no failure).
  virtual void disarm(app::App& app, const PersistedTrigger& trigger) = 0;
};

// Where the trigger services plug in. Until they do, arming fails with
// "触发器服务在此版本中尚未提供" and deleting has nothing running to stop.
class RpaTriggerServices {
 public:
  static RpaTriggerServices& of(app::App& app);
  void install(std::shared_ptr<RpaTriggerRuntime> runtime);
  std::shared_ptr<RpaTriggerRuntime> runtime();
  // The runtime, or the failure text above.
  std::shared_ptr<RpaTriggerRuntime> required();
  // Held across a load, change and save of the file, so two changes never lose one another.
  std::mutex& store_lock() { return store_mutex_; }

 private:
  std::mutex mutex_;
  std::mutex store_mutex_;
  std::shared_ptr<RpaTriggerRuntime> runtime_;
};

}  // namespace halcyra::rpa
