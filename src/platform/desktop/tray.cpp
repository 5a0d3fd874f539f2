#include "platform/desktop/tray.hpp"

#include <chrono>
#include <cstdlib>

#include "platform/process/child_process.hpp"

namespace halcyra::platform {

std::optional<std::string> tray_host_missing() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus)
    return "a tray icon needs a StatusNotifier host, and there is no session bus "
           "(DBUS_SESSION_BUS_ADDRESS is not set)";
  auto dbus_send = find_on_path("dbus-send");
  if (!dbus_send)
    return "a tray icon needs a StatusNotifier host, and dbus-send is not installed to look for "
           "one";
  ChildOptions options;
  options.argv = {dbus_send->string(), "--session", "--print-reply", "--reply-timeout=2000",
                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", "string:org.kde.StatusNotifierWatcher"};
  ChildResult result;
  try {
    result = run_child_to_end(options, std::nullopt, std::chrono::milliseconds(3000));
  } catch (const std::system_error& failure) {
    return std::string(
               "a tray icon needs a StatusNotifier host, and the session bus cannot be asked: ") +
           failure.what();
  }
  if (result.exit_code != 0 || result.timed_out)
    return "a tray icon needs a StatusNotifier host, and the session bus does not answer";
  if (result.stdout_bytes.find("boolean true") == std::string::npos)
    return "a tray icon needs a StatusNotifier host: nothing on the session bus watches for "
           "status notifier items (org.kde.StatusNotifierWatcher)";
  return std::nullopt;
}

}  // namespace halcyra::platform
