// Work done through the SDK's own tools: system images (sdkmanager), virtual devices
// (avdmanager, emulator -list-avds) and the emulators this app started. Every function here
// blocks; commands run them through app::run_blocking. Failures throw util::Error with the
// text the command replies with.
#pragma once

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "platform/process/child_process.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::android_sdk {

inline constexpr const char* kInstallProgressEvent = "android-emulator:install-progress";

struct InstallProgress {
  std::string type;
  double percent = 0;
  std::string packageId;
  std::optional<std::string> message;
};

// Every SDK tool run is bounded and ends with its caller: stop_fd (the caller's leaving,
// platform::StopFd; -1 for none) ends it as its limit does, SIGTERM first and its tree killed
// after kSdkToolEndGrace. A listing, a deletion or a creation of a virtual device gets
// kSdkToolLimit, sdkmanager's listing (which asks the network) kSdkManagerListLimit and an
// installation kSdkInstallLimit. Past its limit the run fails with "NAME 运行超过 N 秒未完成，
// 已终止" and what the tool said; stopped, with "NAME 已随调用结束而停止".
inline constexpr std::chrono::milliseconds kSdkToolLimit{std::chrono::seconds(90)};
inline constexpr std::chrono::milliseconds kSdkManagerListLimit{std::chrono::seconds(300)};
inline constexpr std::chrono::milliseconds kSdkInstallLimit{std::chrono::hours(1)};
inline constexpr std::chrono::milliseconds kSdkToolEndGrace{1000};

// ---- system images ----
struct SystemImages {
  std::vector<std::string> installed;
  std::vector<std::string> available;
};
SystemImages parse_system_image_list(std::string_view sdkmanager_output);
SystemImages list_system_images(const std::filesystem::path& sdkmanager,
                                const std::filesystem::path& sdk, int stop_fd = -1);
std::optional<double> parse_progress_percent(std::string_view text);
bool is_damaged_download_error(std::string_view text);
std::vector<std::string> clear_sdkmanager_caches(const std::filesystem::path& sdk,
                                                 const std::string& package);
void install_system_image(app::App& app, const std::filesystem::path& sdkmanager,
                          const std::filesystem::path& sdk, const std::string& package,
                          int stop_fd = -1);
void install_system_image_with_retry(app::App& app, const std::filesystem::path& sdkmanager,
                                     const std::filesystem::path& sdk, const std::string& package,
                                     int stop_fd = -1);

// ---- virtual devices ----
// Non-empty trimmed lines, sorted, once each; "Loading" lines dropped when asked.
std::vector<std::string> parse_listing(std::string_view output, bool drop_loading);
std::vector<std::string> list_avds(const std::filesystem::path& emulator,
                                   const std::filesystem::path& sdk, int stop_fd = -1);
std::vector<std::string> list_device_profiles(const std::filesystem::path& avdmanager,
                                              const std::filesystem::path& sdk, int stop_fd = -1);
void delete_avd(const std::filesystem::path& avdmanager, const std::filesystem::path& sdk,
                const std::string& name, int stop_fd = -1);
void create_avd(const std::filesystem::path& avdmanager, const std::filesystem::path& sdk,
                const std::string& name, const std::string& package,
                const std::optional<std::string>& device_id, int stop_fd = -1);
void create_avd_task(app::App& app, const std::filesystem::path& sdkmanager,
                     const std::filesystem::path& avdmanager, const std::filesystem::path& sdk,
                     const std::string& name, const std::string& package,
                     const std::optional<std::string>& device_id, int stop_fd = -1);

// ---- emulators ----
struct RunningEmulator {
  std::uint32_t pid = 0;
  std::uint64_t startedAt = 0;
  std::string command;
};

struct StartAvdResult {
  std::string emulatorPath;
  std::uint32_t pid = 0;
  std::uint64_t startedAt = 0;
  std::string command;
  bool alreadyRunning = false;
};

// The emulators this app started, by AVD name. Each keeps its child so an emulator that ended
// by itself is reaped and pruned; they are ended with the app.
class EmulatorRegistry {
 public:
  static EmulatorRegistry& of(app::App& app);
  explicit EmulatorRegistry(app::App& app);

  StartAvdResult start(const std::filesystem::path& emulator, const std::filesystem::path& sdk,
                       const std::string& avd, const std::vector<std::string>& extra_args);
  // Live records after pruning, in name order.
  std::vector<std::pair<std::string, RunningEmulator>> list();
  // Removes the record and kills the emulator's process group; nothing when none is recorded.
  void stop(const std::string& avd);
  void end_all();

 private:
  struct Entry {
    RunningEmulator record;
    std::shared_ptr<platform::ChildProcess> child;
  };
  void prune_locked();
  std::mutex mutex_;
  std::map<std::string, Entry> running_;
};

}  // namespace halcyra::android_sdk

HALCYRA_RECORD(halcyra::android_sdk::InstallProgress, "InstallProgress", field("type", &T::type),
               field("percent", &T::percent), field("packageId", &T::packageId),
               field("message", &T::message, kSkipNone));
HALCYRA_RECORD(halcyra::android_sdk::RunningEmulator, "RunningEmulator", field("pid", &T::pid),
               field("startedAt", &T::startedAt), field("command", &T::command));
HALCYRA_RECORD(halcyra::android_sdk::StartAvdResult, "StartAvdResult",
               field("emulatorPath", &T::emulatorPath), field("pid", &T::pid),
               field("startedAt", &T::startedAt), field("command", &T::command),
               field("alreadyRunning", &T::alreadyRunning));
