// Running the console's Python tasks: the store's task and run views the HTTP API answers
// with, the runner (python3 from PATH, the "la" package beside it, 120 seconds at most, a run
// record stored), and the scheduler's once-a-tick look at the due tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "features/scrcpy_link/store.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy_link {

// The task as stored (every member), or util::Error "Task not found".
json::Json store_get_task(app::App& app, std::int64_t id);
// One summary per task (no code, no last minute), in stored order.
json::Json store_list_tasks(app::App& app);
json::Json task_summaries(const Store& store);
// The task's runs, newest first, at most 50.
json::Json store_task_history(app::App& app, std::int64_t id);

std::string store_get_preview_path(app::App& app, const std::string& serial);
void store_set_preview_path(app::App& app, const std::string& serial, const std::string& path);

inline constexpr std::chrono::seconds kTaskTimeLimit{120};

// The first of the candidates holding a file "__init__.py".
std::optional<std::filesystem::path> find_la_package_dir(
    const std::vector<std::filesystem::path>& candidates);
// Where the "la" package is looked for: beside the program, then in the source tree.
std::vector<std::filesystem::path> la_package_candidates();
// The first "python3", "python", "python3.exe" or "python.exe" that is no folder, folder by
// folder along PATH. Throws util::Error "找不到 python3。".
std::filesystem::path find_python();

// Runs the task once on its devices and stores the run. Answers the run (status "success") as
// JSON; throws util::Error with the failure text (for a stored failed run, its log).
json::Json python_task_runner(app::App& app, std::int64_t id,
                              const std::optional<std::string>& device,
                              std::chrono::milliseconds limit = kTaskTimeLimit);

// "YYYY-MM-DD HH:MM" of a local time.
std::string minute_key(const std::tm& local);
// Marks the scheduled tasks due at that local minute (not yet started in it) and answers their ids.
std::vector<std::int64_t> collect_due_tasks(app::App& app, const std::tm& local);
// One look at the clock: the due tasks run one after the other. Failures are dropped.
void link_task_scheduler_tick(app::App& app);

struct TaskQuery {
  std::optional<std::int64_t> id;
  std::optional<std::string> deviceId;
  std::optional<std::string> device_id;
};

}  // namespace halcyra::scrcpy_link

HALCYRA_RECORD(halcyra::scrcpy_link::TaskQuery, "TaskQuery", field("id", &T::id),
               field("deviceId", &T::deviceId), field("device_id", &T::device_id));
