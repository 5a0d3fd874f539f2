// The device console's operations on its store: the state, the follow switch, device
// records, groups, tasks with their cron checks, and the model settings. Each is one locked
// store cycle; a check that fails throws before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "features/scrcpy_link/store.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy_link {

// The model settings as the front end sends them: all four keys required.
struct LlmInput {
  bool enabled = false;
  std::string apiUrl;
  std::string apiKey;
  std::string model;
};

struct TaskInput {
  std::optional<std::int64_t> id;
  std::string name;
  std::string description;
  std::string code;
  std::string runMode;
  std::string cronExpression;
  std::vector<std::string> deviceIds;
  bool runOnAllDevices = false;
};

// The status of the link HTTP API as the console state shows it. The API itself plugs its
// reader in here; until then the state shows it stopped.
struct LinkHttpStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::string token;
};
class LinkHttpView {
 public:
  static LinkHttpView& of(app::App& app) { return app.state_or_make<LinkHttpView>(); }
  std::function<LinkHttpStatus()> read;
};
json::Json link_state_view(app::App& app);

// The whole store with the HTTP API's status as "http".
json::Json link_console_state(app::App& app);
void set_link_follow(app::App& app, bool enabled);
void save_link_device(app::App& app, const std::string& serial, const std::string& name,
                      const DeviceSetting& setting);
void save_link_groups(app::App& app, const std::vector<Group>& groups);
// "group_" and 32 lower-case hexadecimal digits of a random UUID.
std::string new_group_id();

// Whether value matches one cron field within low..high. Throws util::Error with the field's
// fault.
bool link_cron_field_check(const std::string& field, std::uint32_t value, std::uint32_t low,
                           std::uint32_t high);
// Checks a five-field expression the way a scheduled task's is checked. Throws util::Error.
void check_cron_expression(const std::string& expression);

// Whether the five fields match the local time's minute, hour, day of month, month and day of
// week (Sunday 0). Fields are checked in order and the first that does not match ends the
// check, so a fault in a later field does not surface. Throws util::Error.
bool cron_expression_matches(const std::string& expression, const std::uint32_t values[5]);

// Creates or edits a task; answers its id. Throws util::Error.
std::int64_t save_link_task(app::App& app, const TaskInput& input);
void delete_link_task(app::App& app, std::int64_t id);
// Appends a run under the next run id and keeps the newest 200; answers the run as stored.
RunRecord record_link_run(app::App& app, RunRecord run);

// Replaces the model settings, texts trimmed.
void save_link_llm(app::App& app, const LlmInput& input);
LlmConfig load_link_llm(app::App& app);

}  // namespace halcyra::scrcpy_link

HALCYRA_RECORD(halcyra::scrcpy_link::TaskInput, "TaskInput", field("id", &T::id),
               field("name", &T::name), field("description", &T::description),
               field("code", &T::code), field("runMode", &T::runMode),
               field("cronExpression", &T::cronExpression), field("deviceIds", &T::deviceIds),
               field("runOnAllDevices", &T::runOnAllDevices));
HALCYRA_RECORD(halcyra::scrcpy_link::LlmInput, "LlmInput", field("enabled", &T::enabled),
               field("apiUrl", &T::apiUrl), field("apiKey", &T::apiKey),
               field("model", &T::model));
