// The device console's store: everything it remembers, in one file "scrcpy-link/store.json"
// under the application data folder, read and written whole in one locked cycle per operation.
// The model key is not kept in the file: it is sealed beside it with a key file of its own.
#pragma once

#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "util/error.hpp"

namespace halcyra::scrcpy_link {

inline constexpr const char* kStoreLockText = "写入设备数据失败。";
inline constexpr std::size_t kRunLimit = 200;

struct DeviceSetting {
  std::string autoMirror;
  std::string dimWhenMirror;
  std::string mirrorSound;
  std::string videoBitRate;
  std::string maxFps;
  std::string previewImage = "yes";
  std::string appPackage;
  std::string appDisplaySize;
  std::string appDisplayDpi;
};

struct DeviceRecord {
  std::string name;
  DeviceSetting setting;
  std::string previewPath;
};

struct Group {
  std::string id;
  std::string name;
  std::vector<std::string> deviceIds;
};

struct TaskRecord {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::string code;
  std::string language;
  std::string runMode;
  std::string cronExpression;
  std::vector<std::string> deviceIds;
  bool runOnAllDevices = false;
  std::string lastMinute;
  std::string createdAt;
  std::string updatedAt;
};

struct RunRecord {
  std::int64_t id = 0;
  std::int64_t taskId = 0;
  std::string deviceId;
  std::string status;
  std::string log;
  std::string startedAt;
  std::string finishedAt;
};

struct LlmConfig {
  bool enabled = false;
  std::string apiUrl;
  std::string apiKey;
  std::string model;
};

struct Store {
  std::vector<Group> groups;
  std::map<std::string, DeviceRecord> devices;
  std::vector<TaskRecord> tasks;
  std::vector<RunRecord> runs;
  LlmConfig llm;
  bool follow = false;
  std::int64_t nextTaskId = 1;
  std::int64_t nextRunId = 1;
};

// What a read-only cycle last read, and which file it came from (inode, size, change times):
// an unchanged file is not read and parsed again.
struct StoreSnapshot {
  std::shared_ptr<const Store> store;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

// The one store lock of the process.
class LinkStoreLock {
 public:
  static LinkStoreLock& of(app::App& app) { return app.state_or_make<LinkStoreLock>(); }
  app::PoisonMutex<StoreSnapshot> lock;
};

// "scrcpy-link" under the data folder, created owner-only. Throws util::Error.
std::filesystem::path link_data_dir(app::App& app);

// The file's pretty text (two-space indent, every member written). The model key is written
// empty whatever the record holds.
std::string write_store_json(const Store& store);
// The store as a JSON object, members in file order (the key as held).
json::Json store_writer(const Store& store);

// Reads "store.json": the default store when it is missing or cannot be parsed (an unparsable
// file is first copied beside itself, "store.json.damaged-<time>", so the next write loses
// nothing); throws util::Error "读取设备数据失败: ..." when it cannot be read. The model key
// comes from the sealed entry when the file's own is empty.
Store read_link_store(app::App& app);
// Seals the model key (or removes the sealed entry when it is empty) and replaces the file
// whole. Throws util::Error "保存设备数据失败: ...".
void write_link_store(app::App& app, const Store& store);

// One locked cycle: read, apply, write (also when nothing changed). An operation that throws
// leaves the file as it was; its error passes through.
template <class Operation>
auto with_link_store(app::App& app, Operation&& operation) {
  using Result = decltype(operation(std::declval<Store&>()));
  // A refused step is no failure of the lock: the error is taken out of the locked scope and
  // thrown once the lock is released, so only an unexpected failure poisons it.
  std::exception_ptr refused;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  {
    auto guard = LinkStoreLock::of(app).lock.try_lock_value();
    if (!guard) throw util::Error(kStoreLockText);
    try {
      Store store = read_link_store(app);
      if constexpr (std::is_void_v<Result>) {
        operation(store);
      } else {
        result = operation(store);
      }
      write_link_store(app, store);
    } catch (const util::Error&) {
      refused = std::current_exception();
    }
  }
  if (refused) std::rethrow_exception(refused);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// A read-only look at the store under the store lock: the file as it stands (created with the
// default store when it is missing), parsed again only when it changed since the last look.
// The operation runs on the snapshot after the lock is released.
std::shared_ptr<const Store> read_link_store_snapshot(app::App& app);
template <class Operation>
auto with_link_store_reading(app::App& app, Operation&& operation) {
  const auto snapshot = read_link_store_snapshot(app);
  return operation(*snapshot);
}

// The serial with white space (Unicode's) trimmed. Throws util::Error "先选择设备。".
std::string require_device_serial(const std::string& serial);

}  // namespace halcyra::scrcpy_link

HALCYRA_RECORD(halcyra::scrcpy_link::DeviceSetting, "DeviceSetting",
               field("autoMirror", &T::autoMirror, kDefault),
               field("dimWhenMirror", &T::dimWhenMirror, kDefault),
               field("mirrorSound", &T::mirrorSound, kDefault),
               field("videoBitRate", &T::videoBitRate, kDefault),
               field("maxFps", &T::maxFps, kDefault),
               field("previewImage", &T::previewImage, kDefault),
               field("appPackage", &T::appPackage, kDefault),
               field("appDisplaySize", &T::appDisplaySize, kDefault),
               field("appDisplayDpi", &T::appDisplayDpi, kDefault));
HALCYRA_RECORD(halcyra::scrcpy_link::DeviceRecord, "DeviceRecord",
               field("name", &T::name, kDefault), field("setting", &T::setting, kDefault),
               field("previewPath", &T::previewPath, kDefault));
HALCYRA_RECORD(halcyra::scrcpy_link::Group, "Group", field("id", &T::id),
               field("name", &T::name), field("deviceIds", &T::deviceIds));
HALCYRA_RECORD(halcyra::scrcpy_link::TaskRecord, "TaskRecord", field("id", &T::id),
               field("name", &T::name), field("description", &T::description),
               field("code", &T::code), field("language", &T::language),
               field("runMode", &T::runMode), field("cronExpression", &T::cronExpression),
               field("deviceIds", &T::deviceIds), field("runOnAllDevices", &T::runOnAllDevices),
               field("lastMinute", &T::lastMinute), field("createdAt", &T::createdAt),
               field("updatedAt", &T::updatedAt));
HALCYRA_RECORD(halcyra::scrcpy_link::RunRecord, "RunRecord", field("id", &T::id),
               field("taskId", &T::taskId), field("deviceId", &T::deviceId),
               field("status", &T::status), field("log", &T::log),
               field("startedAt", &T::startedAt), field("finishedAt", &T::finishedAt));
HALCYRA_RECORD(halcyra::scrcpy_link::LlmConfig, "LlmConfig",
               field("enabled", &T::enabled, kDefault), field("apiUrl", &T::apiUrl, kDefault),
               field("apiKey", &T::apiKey, kDefault), field("model", &T::model, kDefault));
HALCYRA_RECORD(halcyra::scrcpy_link::Store, "Store", field("groups", &T::groups, kDefault),
               field("devices", &T::devices, kDefault), field("tasks", &T::tasks, kDefault),
               field("runs", &T::runs, kDefault), field("llm", &T::llm, kDefault),
               field("follow", &T::follow, kDefault),
               field("nextTaskId", &T::nextTaskId, kDefault),
               field("nextRunId", &T::nextRunId, kDefault));
