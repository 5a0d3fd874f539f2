// The device's folders and apps: listing a folder, deleting, renaming, pushing and pulling
// files, listing user-installed apps, installing an APK and uninstalling a package. Paths are
// checked before adb runs; delete and rename refuse the device's top folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "features/scrcpy_link/reply.hpp"
#include "features/scrcpy_link/wireless.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy_link {

struct DeviceFileEntry {
  std::string name;
  std::string path;
  std::string type;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// The lines "kind\tsize\tmtime\tname" the listing script prints, for the folder listed.
std::vector<DeviceFileEntry> parse_device_listing(const std::string& text,
                                                  const std::string& folder);
// The script that lists one folder on the device.
std::string device_listing_script(const std::string& folder);

LinkReply list_device_folder(app::App& app, const AdbTarget& target, const std::string& serial,
                             const std::string& path);
LinkReply delete_device_path(app::App& app, const AdbTarget& target, const std::string& serial,
                             const std::string& path);
LinkReply rename_device_path(app::App& app, const AdbTarget& target, const std::string& serial,
                             const std::string& path, const std::string& to);
LinkReply push_to_device(app::App& app, const AdbTarget& target, const std::string& serial,
                         const std::string& local_path, const std::string& device_path);
LinkReply pull_from_device(app::App& app, const AdbTarget& target, const std::string& serial,
                           const std::string& device_path, const std::string& local_path);

LinkReply list_device_apps(app::App& app, const AdbTarget& target, const std::string& serial);
LinkReply install_apk(app::App& app, const AdbTarget& target, const std::string& serial,
                      const std::string& path);
LinkReply uninstall_app(app::App& app, const AdbTarget& target, const std::string& serial,
                        const std::string& package);

}  // namespace halcyra::scrcpy_link

HALCYRA_RECORD(halcyra::scrcpy_link::DeviceFileEntry, "DeviceFileEntry", field("name", &T::name),
               field("path", &T::path), field("type", &T::type), field("size", &T::size),
               field("mtime", &T::mtime));
