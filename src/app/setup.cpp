#include "app/setup.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/external_open.hpp"
#include "app/log.hpp"
#include "app/window_chrome.hpp"
#include "platform/deep_link.hpp"
#include "platform/process.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::app {

StartupServices& startup_services() {
  static StartupServices services;
  return services;
}

namespace {

std::string error_text(const std::system_error& e) { return util::os_error_text(e.code()); }

void handle_url_in_task(App& app, std::string url, const char* failure_prefix) {
  auto& services = startup_services();
  if (!services.oauth_handle_callback) return;
  app.spawn([&app, url = std::move(url), failure_prefix] {
    try {
      startup_services().oauth_handle_callback(app, url);
    } catch (const std::exception& e) {
      log::error(std::string(failure_prefix) + e.what());
    }
  });
}

}  // namespace

void install_deep_link_listener(App& app) {
  app.events().listen("deep-link://new-url", [&app](const json::Json& payload) {
    if (!payload.is_array()) return;
    for (const auto& url : payload) {
      if (!url.is_string()) return;
    }
    for (const auto& url : payload) {
      std::string text = url.get<std::string>();
      log::info("deep link received (on_open_url): " + platform::url_without_query(text));
      handle_url_in_task(app, text, "oauth callback handle failed: ");
    }
  });
}

void run_setup_hook(App& app, const SetupOptions& options) {
  auto& services = startup_services();
  const std::filesystem::path& data_dir = app.paths().data_dir();
  if (data_dir.empty()) throw FatalStartupError("Failed to resolve app data dir: no data folder");

  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  std::filesystem::create_directories(app.paths().log_dir(), ignored);

  try {
    log::install_file_logger(app.paths().log_file(), options.truncate_log);
  } catch (const std::system_error& e) {
    throw FatalStartupError("Failed to create log file: " + error_text(e));
  } catch (const std::logic_error& e) {
    throw FatalStartupError(std::string("Failed to initialize logger: ") + e.what());
  }
  log::info("Ferrowind starting, log dir: " + app.paths().log_dir().string());

  if (services.init_database) {
    log::info("initializing database");
    std::string dir = data_dir.string();
    if (!util::is_valid_utf8(dir))
      throw FatalStartupError("Failed to initialize database: data folder path is not valid UTF-8");
    try {
      services.init_database(dir);
    } catch (const std::exception& e) {
      throw FatalStartupError(std::string("Failed to initialize database: ") + e.what());
    }
    log::info("database initialized");
  }

  if (!options.background_services) return;

  if (services.migrate_screenshot_shortcut_defaults) {
    try {
      services.migrate_screenshot_shortcut_defaults();
    } catch (const std::exception& e) {
      log::warn(std::string("migrate screenshot shortcut defaults failed: ") + e.what());
    }
  }
  if (services.register_screenshot_shortcuts) {
    try {
      services.register_screenshot_shortcuts(app);
    } catch (const std::exception& e) {
      log::warn(std::string("register screenshot global shortcuts failed: ") + e.what());
    }
  }
  if (services.rpa_restore_triggers) {
    try {
      services.rpa_restore_triggers(app);
    } catch (const std::exception& e) {
      log::warn(std::string("restore RPA triggers failed: ") + e.what());
    }
  }
  if (services.start_remote_desktop_on_launch) {
    app.spawn([&app] {
      try {
        startup_services().start_remote_desktop_on_launch(app);
      } catch (...) {
      }
    });
  }
  log::info("global shortcuts initialized");

  apply_window_chrome_to_all(app);
  log::info("native window chrome initialized");

  if (services.lsp_install_builtin_plugins) {
    app.runtime().blocking([&app] {
      log::info("[LSP] builtin plugin install started");
      try {
        startup_services().lsp_install_builtin_plugins(app);
      } catch (const std::exception& e) {
        log::warn(std::string("builtin LSP plugins install failed: ") + e.what());
      }
      log::info("[LSP] builtin plugin install finished");
    });
  }

  if (services.oauth_callback_server) {
    try {
      std::thread([&app] { startup_services().oauth_callback_server(app); }).detach();
    } catch (const std::system_error&) {
      throw FatalStartupError("failed to spawn thread");
    }
  }

  if (options.deep_links) {
    if (options.register_deep_links) {
      try {
        options.deep_links->register_all(platform::current_executable());
      } catch (const std::exception& e) {
        log::warn(std::string("deep link register_all failed: ") + e.what());
      }
    }
    install_deep_link_listener(app);
    for (const auto& url : options.deep_links->urls_in(options.args)) {
      log::info("deep link received (get_current): " + platform::url_without_query(url));
      handle_url_in_task(app, url, "oauth callback handle failed from launch url: ");
    }
  }

  std::vector<std::string> paths;
  for (const auto& arg : options.args)
    if (auto path = path_from_argument(arg)) paths.push_back(*path);
  handle_external_open(app, paths);
}

}  // namespace halcyra::app
