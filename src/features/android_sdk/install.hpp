// Installing the command-line tools, the platform tools and the emulator into the SDK folder:
// an installed component answers at once; otherwise its archive is chosen from the
// repositories, downloaded into ".downloads", checked, unpacked and moved into place.
// One install per component runs at a time; a second call meanwhile is answered with a
// "being installed" failure rather than sharing the first one's files.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/android_sdk/download.hpp"
#include "features/android_sdk/extract.hpp"
#include "json/json.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::android_sdk {

struct SdkComponent {
  std::string component;     // name in events: "platform_tools"
  std::string package_path;  // in the manifests: "platform-tools"
  std::optional<std::string> host_arch;
  std::function<std::vector<ArchiveCandidate>()> fallbacks;
  std::vector<std::string> target;  // components under the SDK folder
  std::vector<std::string> installed_marker;  // components under the SDK folder
  bool marker_must_be_file = false;
  std::string archive_file;   // in ".downloads"
  std::string extract_folder;  // in ".downloads"
  const ToolLayout* layout = nullptr;
  bool remove_target_first = false;
};

const SdkComponent& command_line_tools_spec();
const SdkComponent& platform_tools_spec();
const SdkComponent& emulator_spec();

// The components being installed now; held by the app.
class SdkInstalls {
 public:
  // A download under way ends when the app shuts down.
  explicit SdkInstalls(app::App& app);
  static SdkInstalls& of(app::App& app);
  bool begin(const std::string& component);
  void end(const std::string& component);
  const std::atomic<bool>& stopping() const { return stopping_; }
  void stop() { stopping_ = true; }

 private:
  std::mutex mutex_;
  std::set<std::string> running_;
  std::atomic<bool> stopping_{false};
};

// The reply {"success", "path"?, "error"?} of an install command, with its events.
json::Json install_sdk_component(app::App& app, const SdkComponent& component);

}  // namespace halcyra::android_sdk

namespace halcyra::android_sdk {

// The digits of a platform version ("android-" prefixes dropped, 35 when absent), or throws
// util::Error "Platform version 必须是数字，例如 35".
std::string normalize_platform_version(const std::optional<std::string>& version);
// revisions 05 down to 01, mirror then official for each.
std::vector<ArchiveCandidate> platform_fallback_urls(const std::string& version);
// The reply of android_sdk_download_platform, with its "sdk_platforms" events.
json::Json install_sdk_platform(app::App& app, const std::optional<std::string>& version);

}  // namespace halcyra::android_sdk
