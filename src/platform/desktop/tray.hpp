// Whether the desktop can show a tray icon: a StatusNotifierItem needs a host that watches for
// items on the session bus (org.kde.StatusNotifierWatcher).
#pragma once

#include <optional>
#include <string>

namespace halcyra::platform {

// Why no tray icon can be shown here, or none when a StatusNotifier host is on the session bus.
// Asks the bus through dbus-send, bounded in time.
std::optional<std::string> tray_host_missing();

}  // namespace halcyra::platform
