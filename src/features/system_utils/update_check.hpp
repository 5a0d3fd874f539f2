// The update check: the latest release of the application's repository from the GitHub
// Releases API, compared with the running version, with the installer to download.
//
// Settings (environment): HALCYRA_RELEASE_FEED_URL, the API base (default the GitHub API);
// HALCYRA_RELEASE_MIRROR, a download-mirror prefix, empty by default. Without a mirror the
// release's own download address is answered: a mirror's content is not checked by anything
// here, so nothing is sent through one unless the user configured it. Nothing is downloaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::system_utils {

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool has_update = false;
  std::string release_name;
  std::string release_notes;
  std::string release_page_url;
  std::optional<std::string> download_url;
  std::optional<std::string> download_name;
};

inline constexpr const char* kReleaseOwner = "halcyra-app";
inline constexpr const char* kReleaseRepository = "halcyra-desktop";
inline constexpr const char* kDefaultReleaseFeed = "https://api.github.com";
inline constexpr const char* kReleasePageBase =
    "https://github.com/halcyra-app/halcyra-desktop/releases";

std::string normalize_version_tag(std::string_view tag);
std::vector<std::uint64_t> parse_version_numbers(std::string_view text);
bool is_newer_version(std::string_view candidate, std::string_view current);
// Whose installers a release's files are scored for: Windows (a setup .exe, then .msi, then
// another .exe) or Linux, where this program runs (an .AppImage, then a .deb; files of other
// kinds are never offered, whatever their architecture).
enum class InstallerSystem { kWindows, kLinux };
// The chosen installer's name and download address.
std::optional<std::pair<std::string, std::string>> pick_release_asset(const json::Json& assets,
                                                                      InstallerSystem system);
// The address with the mirror prefix in front (unless it starts with it already).
std::string mirror_download_url(std::string_view url, std::string_view mirror);

// One request to the feed; throws util::Error with the command's texts.
UpdateInfo check_app_update(const std::string& current_version);

}  // namespace halcyra::system_utils

HALCYRA_RECORD(halcyra::system_utils::UpdateInfo, "UpdateInfo",
               field("currentVersion", &T::current_version),
               field("latestVersion", &T::latest_version), field("hasUpdate", &T::has_update),
               field("releaseName", &T::release_name), field("releaseNotes", &T::release_notes),
               field("releasePageUrl", &T::release_page_url),
               field("downloadUrl", &T::download_url), field("downloadName", &T::download_name));
