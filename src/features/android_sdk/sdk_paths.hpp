// Where the Android SDK lives (the "AndroidSDK" folder under the data folder, never one the
// user installed elsewhere), where its tools are inside it, how they are started, and the
// rule every virtual-device name must pass before a tool is given it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child_process.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::android_sdk {

// The SDK folder under a data folder; not created here. Throws util::Error when the data
// folder is unknown.
std::filesystem::path resolve_android_sdk_dir(const std::filesystem::path& data_dir);
std::filesystem::path resolve_android_sdk_dir(app::App& app);

// Tool locations; each throws util::Error naming the full path when nothing is there.
std::filesystem::path resolve_avdmanager_path(const std::filesystem::path& sdk_dir);
std::filesystem::path resolve_sdkmanager_path(const std::filesystem::path& sdk_dir);
std::filesystem::path resolve_emulator_path(const std::filesystem::path& sdk_dir);

// The empty optional when the name is acceptable, else the refusal text.
std::optional<std::string> validate_avd_name(std::string_view name);

// Child options for an SDK tool: the located program and its arguments, the inherited
// environment plus ANDROID_HOME and ANDROID_SDK_ROOT naming the SDK folder. Arguments holding a
// line break are refused (std::system_error EINVAL, like any failed start) so no tool ever
// reads a forged extra answer line from its command line. The caller sets the streams.
platform::ChildOptions sdk_tool_command(const std::filesystem::path& program,
                                        const std::filesystem::path& sdk_dir,
                                        std::vector<std::string> args);

}  // namespace halcyra::android_sdk
