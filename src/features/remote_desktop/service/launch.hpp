// What the remote desktop does when the application starts: the rendezvous services, the
// run-at-login entry and, when unattended access is on, the host listener.
#pragma once

#include <filesystem>

namespace halcyra::app {
class App;
class StartupSteps;
}  // namespace halcyra::app

namespace halcyra::remote_desktop {

// The desktop's autostart entry of this program ($XDG_CONFIG_HOME/autostart/Halcyra.desktop).
std::filesystem::path autostart_entry_path();
// Writes the entry for the running executable, or removes it (failures ignored) with false.
// Throws util::Error "写入开机启动失败" when the entry cannot be written (the cause is logged).
void rd_autostart_entry(bool enable);

void rd_start_at_launch(app::App& app);
void register_remote_desktop_startup(app::StartupSteps& steps);

}  // namespace halcyra::remote_desktop
