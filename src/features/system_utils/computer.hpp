// Computer-use permissions (constant on this platform) and the list of applications the user
// allowed permanently, kept in "computer-use-allowed-apps.json" in the data folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace halcyra::system_utils {

json::Json screen_permission_status();
json::Json accessibility_permission_status();
json::Json permission_status_reply();

// The settings pages the two opening commands hand to the desktop.
inline constexpr const char* kScreenRecordingSettingsLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr const char* kAccessibilitySettingsLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::filesystem::path allowlist_path(const std::filesystem::path& data_dir);
// The "always" list; empty for a missing, unreadable or malformed file.
std::vector<std::string> load_allowlist(const std::filesystem::path& data_dir);
// Writes {"always": [...]} pretty-printed; failures are not reported.
void save_allowlist(const std::filesystem::path& data_dir, const std::vector<std::string>& always);

json::Json allowed_apps_reply(const std::filesystem::path& data_dir);
json::Json remove_allowed_app(const std::filesystem::path& data_dir, const std::string& app_name);

}  // namespace halcyra::system_utils
