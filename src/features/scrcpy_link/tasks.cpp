#include "features/scrcpy_link/tasks.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "features/adb/adb.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy_link/console.hpp"
#include "features/scrcpy_link/store.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#ifndef HALCYRA_LINK_SOURCE_DIR
#define HALCYRA_LINK_SOURCE_DIR ""
#endif

namespace halcyra::scrcpy_link {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHistoryLimit = 50;
// A grandchild of the task may keep the output pipes open after the task ended: the run is
// recorded with what came until then.
constexpr std::chrono::seconds kPipeGrace{5};

std::string now_text() { return util::format_rfc3339_local(std::chrono::system_clock::now()); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// A stream that is not valid UTF-8 as a whole adds nothing.
std::string stream_text(const std::string& bytes) {
  return util::is_valid_utf8(bytes) ? bytes : "";
}

std::vector<std::string> choose_run_devices(app::App& app, const TaskRecord& task,
                                            const std::optional<std::string>& given) {
  if (given) {
    std::string trimmed(util::trim_unicode(*given));
    if (!trimmed.empty()) return {trimmed};
  }
  const auto online = scrcpy::online_serials_by_kind(
      scrcpy::list_devices(adb::resolve_adb_path(app), adb::AdbServer{}));
  if (task.runOnAllDevices) {
    if (online.empty()) throw util::Error("没有在线设备。");
    return online;
  }
  if (!task.deviceIds.empty()) {
    std::vector<std::string> chosen;
    for (const auto& id : task.deviceIds)
      if (std::find(online.begin(), online.end(), id) != online.end()) chosen.push_back(id);
    if (chosen.empty()) throw util::Error("任务指定的设备都不在线。");
    return chosen;
  }
  if (online.empty()) throw util::Error("没有在线设备。");
  return {online.front()};
}

struct Outcome {
  bool success = false;
  std::string log;
};

Outcome run_python(app::App& app, const TaskRecord& task, const LlmConfig& llm,
                   const std::vector<std::string>& devices, std::chrono::milliseconds limit) {
  const auto python = find_python();
  const auto package = find_la_package_dir(la_package_candidates());
  if (!package) throw util::Error("缺少 la 包。");
  const auto adb_path = adb::resolve_adb_path(app);
  const auto home = package->parent_path();
  if (home.empty()) throw util::Error("la 包路径不完整。");
  const std::string first = devices.empty() ? "" : devices.front();
  platform::ChildOptions options;
  options.argv = {util::path_text(python), "-u", "-c", task.code};
  options.cwd = home;
  options.group = platform::ChildOptions::Group::NewGroup;
  options.env = {{"PYTHONUNBUFFERED", "1"},
                 {"PYTHONPATH", util::path_text(home)},
                 {"RARUVAZAROZ_ADB_PATH", util::path_text(adb_path)},
                 {"RARUVAZAROZ_TASK_ID", std::to_string(task.id)},
                 {"RARUVAZAROZ_TASK_NAME", task.name},
                 {"RARUVAZAROZ_DEVICE_ID", first},
                 {"RARUVAZAROZ_DEVICE_IDS", joined(devices)},
                 {"ANDROID_DEVICE_ADDR", first}};
  if (llm.enabled && !llm.apiUrl.empty() && !llm.apiKey.empty() && !llm.model.empty()) {
    options.env.push_back({"RARUVAZAROZ_LLM_ENABLED", "1"});
    options.env.push_back({"RARUVAZAROZ_LLM_TYPE", "openai"});
    options.env.push_back({"RARUVAZAROZ_LLM_API_URL", llm.apiUrl});
    options.env.push_back({"RARUVAZAROZ_LLM_API_KEY", llm.apiKey});
    options.env.push_back({"RARUVAZAROZ_LLM_MODEL", llm.model});
  }
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    throw util::Error("启动 Python 失败: " + e.code().message());
  }
  // What Python leaves running that holds its pipes does not hold the answer: the drain ends a
  // moment after Python itself.
  platform::OutputDrain drain(*child, platform::kDefaultOutputLimit, kPipeGrace);
  std::optional<int> code;
  try {
    code = child->wait_for(limit);
  } catch (const std::system_error& e) {
    throw util::Error("等待 Python 失败: " + e.code().message());
  }
  if (!code) {
    child->kill_group(SIGKILL);
    try {
      child->wait();
    } catch (...) {
    }
    drain.detach();
    throw util::Error("任务超过 120 秒。");
  }
  drain.wait();
  auto [out, err] = drain.take();
  drain.detach();
  auto log = adb::trimmed_output_text(stream_text(out) + stream_text(err));
  if (*code == 0) return {true, log};
  if (util::trim_unicode(log).empty()) log = "Python 退出码 " + adb::exit_status_text(*code);
  return {false, log};
}

}  // namespace

json::Json store_get_task(app::App& app, std::int64_t id) {
  return with_link_store_reading(app, [&](const Store& store) {
    for (const auto& t : store.tasks)
      if (t.id == id) return json::encode(t);
    throw util::Error("Task not found");
  });
}

json::Json store_list_tasks(app::App& app) {
  return with_link_store_reading(app, [&](const Store& store) { return task_summaries(store); });
}

json::Json task_summaries(const Store& store) {
  json::Json list = json::Json::array();
  for (const auto& t : store.tasks)
    list.push_back(json::Json{{"id", t.id},
                              {"name", t.name},
                              {"description", t.description},
                              {"language", t.language},
                              {"runMode", t.runMode},
                              {"cronExpression", t.cronExpression},
                              {"deviceIds", t.deviceIds},
                              {"runOnAllDevices", t.runOnAllDevices},
                              {"createdAt", t.createdAt},
                              {"updatedAt", t.updatedAt}});
  return list;
}

json::Json store_task_history(app::App& app, std::int64_t id) {
  return with_link_store_reading(app, [&](const Store& store) {
    json::Json list = json::Json::array();
    for (auto it = store.runs.rbegin(); it != store.runs.rend() && list.size() < kHistoryLimit;
         ++it)
      if (it->taskId == id) list.push_back(json::encode(*it));
    return list;
  });
}

std::string store_get_preview_path(app::App& app, const std::string& serial) {
  return with_link_store_reading(app, [&](const Store& store) {
    auto found = store.devices.find(serial);
    return found == store.devices.end() ? std::string() : found->second.previewPath;
  });
}

void store_set_preview_path(app::App& app, const std::string& serial, const std::string& path) {
  with_link_store(app, [&](Store& store) { store.devices[serial].previewPath = path; });
}

std::optional<fs::path> find_la_package_dir(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c / "__init__.py", ec)) return c;
  }
  return std::nullopt;
}

std::vector<fs::path> la_package_candidates() {
  std::vector<fs::path> candidates;
  try {
    const auto resources = platform::current_executable().parent_path();
    candidates.push_back(resources / "resources" / "scrcpy" / "la");
    candidates.push_back(resources / "scrcpy" / "la");
  } catch (...) {
  }
  if (*HALCYRA_LINK_SOURCE_DIR)
    candidates.push_back(fs::path(HALCYRA_LINK_SOURCE_DIR) / "resources" / "scrcpy" / "la");
  return candidates;
}

fs::path find_python() {
  const char* path = std::getenv("PATH");
  if (!path || !util::is_valid_utf8(path)) throw util::Error("找不到 python3。");
  for (auto dir : util::split(path, ':')) {
    if (dir.empty()) continue;
    for (const char* name : {"python3", "python", "python3.exe", "python.exe"}) {
      const auto candidate = fs::path(std::string(dir)) / name;
      std::error_code ec;
      if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
    }
  }
  throw util::Error("找不到 python3。");
}

json::Json python_task_runner(app::App& app, std::int64_t id,
                              const std::optional<std::string>& device,
                              std::chrono::milliseconds limit) {
  const auto [task, llm] = with_link_store_reading(app, [&](const Store& store) {
    for (const auto& t : store.tasks)
      if (t.id == id) return std::pair(t, store.llm);
    throw util::Error("任务不存在。");
  });
  const auto devices = choose_run_devices(app, task, device);
  RunRecord run;
  run.taskId = task.id;
  run.deviceId = joined(devices);
  run.startedAt = now_text();
  Outcome outcome;
  try {
    outcome = run_python(app, task, llm, devices, limit);
  } catch (const util::Error& e) {
    outcome = {false, e.what()};
  }
  run.status = outcome.success ? "success" : "fail";
  run.log = adb::trimmed_output_text(outcome.log);
  run.finishedAt = now_text();
  const auto stored = record_link_run(app, run);
  if (!outcome.success) throw util::Error(stored.log);
  return json::encode(stored);
}

std::string minute_key(const std::tm& local) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return text;
}

std::vector<std::int64_t> collect_due_tasks(app::App& app, const std::tm& local) {
  const auto key = minute_key(local);
  const std::uint32_t values[5] = {static_cast<std::uint32_t>(local.tm_min),
                                   static_cast<std::uint32_t>(local.tm_hour),
                                   static_cast<std::uint32_t>(local.tm_mday),
                                   static_cast<std::uint32_t>(local.tm_mon + 1),
                                   static_cast<std::uint32_t>(local.tm_wday)};
  return with_link_store(app, [&](Store& store) {
    std::vector<std::int64_t> due;
    for (auto& t : store.tasks) {
      if (t.runMode != "scheduled" || t.lastMinute == key) continue;
      bool matched = false;
      try {
        matched = cron_expression_matches(t.cronExpression, values);
      } catch (const util::Error&) {
        matched = false;
      }
      if (!matched) continue;
      t.lastMinute = key;
      due.push_back(t.id);
    }
    return due;
  });
}

void link_task_scheduler_tick(app::App& app) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::vector<std::int64_t> due;
  try {
    due = collect_due_tasks(app, local);
  } catch (const std::exception&) {
    return;
  }
  for (auto id : due) {
    try {
      python_task_runner(app, id, std::nullopt);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace halcyra::scrcpy_link
