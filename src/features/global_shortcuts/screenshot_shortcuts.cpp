#include "features/global_shortcuts/screenshot_shortcuts.hpp"

#include <optional>
#include <utility>

#include "app/app.hpp"
#include "app/envelopes.hpp"
#include "app/errors.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "db/database.hpp"
#include "features/global_shortcuts/screenshot_capture.hpp"
#include "features/global_shortcuts/shortcut_plugin.hpp"
#include "util/text.hpp"

namespace halcyra::global_shortcuts {

namespace {

std::optional<std::string> capture_mode_for(std::string_view action_key) {
  if (action_key == "screenshot_fullscreen") return "fullscreen";
  if (action_key == "screenshot_region") return "region";
  return std::nullopt;
}

void warn(const std::string& message) {
  app::log::warn(message);
}

void release_previous(app::App& app) {
  std::vector<std::string> previous = ScreenshotShortcutRegistry::of(app).take();
  auto& plugin = shortcut_plugin(app);
  for (const auto& text : previous) {
    platform::Shortcut shortcut;
    try {
      shortcut = platform::parse_shortcut(text);
    } catch (const std::exception& e) {
      warn("parse screenshot global shortcut " + text + " failed: " + app::failure_text(e));
      continue;
    }
    try {
      plugin.unregister_shortcut(shortcut);
    } catch (const std::exception& e) {
      warn("unregister screenshot global shortcut " + text + " failed: " + app::failure_text(e));
    }
  }
}

void show_window_for_screenshot_result(app::App& app) {
  auto labels = app.windows().labels();
  if (labels.empty()) return;
  const std::string& label = labels.front();
  const std::string gone = "window not found: " + label;
  if (!app.windows().show(label)) warn("show window for screenshot result failed: " + gone);
  if (!app.windows().unminimize(label))
    warn("unminimize window for screenshot result failed: " + gone);
  if (!app.windows().set_focus(label)) warn("focus window for screenshot result failed: " + gone);
}

}  // namespace

ScreenshotShortcutRegistry& ScreenshotShortcutRegistry::of(app::App& app) {
  return app.state_or_make<ScreenshotShortcutRegistry>();
}

std::vector<std::string> ScreenshotShortcutRegistry::take() {
  auto guard = registered_.try_lock_value();
  if (!guard) return {};
  std::vector<std::string> previous = std::move(**guard);
  (*guard)->clear();
  return previous;
}

void ScreenshotShortcutRegistry::record(std::vector<std::string> texts) {
  if (auto guard = registered_.try_lock_value()) **guard = std::move(texts);
}

std::vector<std::string> ScreenshotShortcutRegistry::registered() {
  auto guard = registered_.try_lock_value();
  return guard ? **guard : std::vector<std::string>{};
}

void migrate_screenshot_shortcut_defaults() {
  static constexpr const char* kFullscreen =
      "UPDATE shortcut_keys\n"
      "SET default_shortcut = 'Ctrl+Alt+S',\n"
      "current_shortcut = CASE\n"
      "WHEN current_shortcut IN (\n"
      "'CmdOrCtrl+Shift+3',\n"
      "'CommandOrControl+Shift+3',\n"
      "'CmdOrCtrl+Alt+Shift+3',\n"
      "'CommandOrControl+Alt+Shift+3'\n"
      ")\n"
      "THEN 'Ctrl+Alt+S'\n"
      "ELSE current_shortcut\n"
      "END,\n"
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
      "WHERE action_key = 'screenshot_fullscreen'";
  static constexpr const char* kRegion =
      "UPDATE shortcut_keys\n"
      "SET default_shortcut = 'Ctrl+Alt+A',\n"
      "current_shortcut = CASE\n"
      "WHEN current_shortcut IN (\n"
      "'CmdOrCtrl+Shift+4',\n"
      "'CommandOrControl+Shift+4',\n"
      "'CmdOrCtrl+Alt+Shift+4',\n"
      "'CommandOrControl+Alt+Shift+4'\n"
      ")\n"
      "THEN 'Ctrl+Alt+A'\n"
      "ELSE current_shortcut\n"
      "END,\n"
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
      "WHERE action_key = 'screenshot_region'";
  try {
    db::with_database([](db::Connection& db) {
      db.execute(kFullscreen);
      db.execute(kRegion);
      return 0;
    });
  } catch (const db::SqliteError& e) {
    throw app::AppError::database(e.what());
  }
}

std::string parse_accelerator_key(std::string_view word) {
  if (word == "Cmd") return "Command";
  if (word == "Ctrl") return "Control";
  if (word == "Option") return "Alt";
  if (word == "Return") return "Enter";
  if (word == "CmdOrCtrl") return "CommandOrControl";
  return std::string(word);
}

std::string canonical_shortcut_text(std::string_view text) {
  std::string out;
  for (std::string_view piece : util::split(text, '+')) {
    piece = util::trim_unicode(piece);
    if (piece.empty()) continue;
    if (!out.empty()) out += '+';
    out += parse_accelerator_key(piece);
  }
  return out;
}

std::vector<std::string> registered_screenshot_shortcuts(app::App& app) {
  return ScreenshotShortcutRegistry::of(app).registered();
}

void register_screenshot_shortcuts(app::App& app) {
  release_previous(app);

  std::vector<std::pair<std::string, std::string>> rows;
  try {
    rows = db::with_database([](db::Connection& db) {
      db::Statement statement = db.prepare(
          "SELECT action_key, current_shortcut\n"
          "FROM shortcut_keys\n"
          "WHERE enabled = 1\n"
          "AND action_key IN ('screenshot_fullscreen', 'screenshot_region')");
      return statement.query_map([](const db::Row& row) {
        return std::make_pair(row.get<std::string>(0), row.get<std::string>(1));
      });
    });
  } catch (const db::SqliteError& e) {
    throw app::AppError::database(e.what());
  }

  auto& plugin = shortcut_plugin(app);
  ScreenshotShortcutRegistry& registry = ScreenshotShortcutRegistry::of(app);
  std::vector<std::string> registered;
  // A run that fails part-way still records what it registered, so the next run releases it.
  auto fail = [&](const std::string& message) {
    registry.record(std::move(registered));
    throw app::AppError::message(message);
  };
  for (const auto& [action_key, stored] : rows) {
    auto mode = capture_mode_for(action_key);
    if (!mode) continue;
    std::string canonical = canonical_shortcut_text(stored);
    platform::Shortcut shortcut;
    try {
      shortcut = platform::parse_shortcut(canonical);
    } catch (const std::exception& e) {
      fail("解析全局截图快捷键 " + canonical + " 失败: " + app::failure_text(e));
    }
    app::App* handle = &app;
    auto handler = [handle, mode = *mode](const platform::Shortcut&,
                                          platform::ShortcutState state) {
      if (state != platform::ShortcutState::Pressed) return;
      handle->spawn([handle, mode] { capture_from_shortcut(*handle, mode); });
    };
    try {
      plugin.register_shortcut(shortcut, handler);
    } catch (const std::exception& e) {
      fail("注册全局截图快捷键 " + canonical + " 失败: " + app::failure_text(e));
    }
    registered.push_back(canonical);
  }
  registry.record(std::move(registered));
}

void capture_from_shortcut(app::App& app, const std::string& mode) {
  ScreenshotCapturedPayload payload{mode, nullptr};
  try {
    payload.result =
        take_screenshot(app, ScreenshotOptions{mode, std::string("png"), std::nullopt});
  } catch (const std::exception& e) {
    payload.result = app::json_success_error(app::ErrorReply::fail(app::failure_text(e)));
  }
  show_window_for_screenshot_result(app);
  app.emit(kScreenshotCapturedEvent, json::encode(payload));
}

void register_screenshot_startup(app::StartupSteps& steps) {
  steps.add({"screenshot shortcut defaults", app::StartupPhase::Service, 10, [](app::App&) {
               app::warn_on_failure("migrate screenshot shortcut defaults failed: ",
                                    migrate_screenshot_shortcut_defaults);
             }});
  steps.add({"screenshot shortcuts", app::StartupPhase::Service, 20, [](app::App& app) {
               app::warn_on_failure("register screenshot global shortcuts failed: ",
                                    [&app] { register_screenshot_shortcuts(app); });
             }});
}

}  // namespace halcyra::global_shortcuts
