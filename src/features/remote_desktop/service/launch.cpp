#include "features/remote_desktop/service/launch.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/paths.hpp"
#include "app/setup.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::remote_desktop {

std::filesystem::path autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base = config && *config ? std::filesystem::path(config)
                                                 : app::home_dir() / ".config";
  return base / "autostart" / "Halcyra.desktop";
}

namespace {

// A program path as one argument of an Exec line of a desktop entry.
std::string exec_argument(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

void rd_autostart_entry(bool enable) {
  const auto file = autostart_entry_path();
  if (!enable) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw util::Error("读取程序路径失败: " + ec.message());
  std::string entry = "[Desktop Entry]\nType=Application\nName=Halcyra\nExec=" +
                      exec_argument(exe.string()) + "\nX-GNOME-Autostart-enabled=true\n";
  try {
    std::filesystem::create_directories(file.parent_path());
    util::replace_file_atomically(file, entry);
  } catch (const std::exception& e) {
    // The entry could not be written: the answer is the fixed text, the cause goes to the log.
    app::log::warn(std::string("写入开机启动失败: ") + app::failure_text(e));
    throw util::Error("写入开机启动失败");
  }
}

void rd_start_at_launch(app::App& app) {
  Rendezvous::of(app).start();
  RemoteDesktopSettings settings;
  try {
    settings = SettingsStore::of(app).load();
  } catch (const std::exception&) {
    return;
  }
  if (settings.launchAtLogin) {
    try {
      rd_autostart_entry(true);
    } catch (const std::exception& e) {
      app::log::warn(std::string("远程桌面开机启动失败: ") + app::failure_text(e));
    }
  }
  if (settings.unattended) {
    try {
      RemoteDesktopService::of(app).host_start(true);
    } catch (const std::exception& e) {
      app.emit("remote-desktop:error", json::Json(app::failure_text(e)));
    }
  }
}

void register_remote_desktop_startup(app::StartupSteps& steps) {
  steps.add({"remote-desktop autostart", app::StartupPhase::Service, 40, [](app::App& app) {
               app.runtime().spawn([&app] { rd_start_at_launch(app); });
             }});
}

}  // namespace halcyra::remote_desktop
