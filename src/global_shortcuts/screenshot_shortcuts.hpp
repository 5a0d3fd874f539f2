// The two system-wide screenshot shortcuts (rows screenshot_fullscreen and screenshot_region
// of the table shortcut_keys): their start-up migration, their registration with the
// global-shortcut plug-in, and the capture each press starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halcyra::app {
class App;
class StartupSteps;
}  // namespace halcyra::app

namespace halcyra::global_shortcuts {

inline constexpr const char* kScreenshotCapturedEvent = "screenshot-global-captured";

// Sets both rows' defaults and replaces the earlier fixed combinations by them. Throws
// AppError variant Database.
void migrate_screenshot_shortcut_defaults();

// Releases the shortcuts registered by the previous run, then registers the enabled
// screenshot rows. Throws AppError (Database, or Message with the parse or registration text).
void register_screenshot_shortcuts(app::App& app);

// One word of a shortcut text in the plug-in's form: Cmd→Command, Ctrl→Control, Option→Alt,
// Return→Enter, CmdOrCtrl→CommandOrControl; any other word unchanged.
std::string parse_accelerator_key(std::string_view word);

// The shortcut text in canonical form: pieces split at "+", trimmed, empty ones dropped,
// each through parse_accelerator_key, joined by "+".
std::string canonical_shortcut_text(std::string_view text);

// The canonical texts registered by the latest run, in registration order.
std::vector<std::string> registered_screenshot_shortcuts();

// Takes a capture of that mode, brings a window forward and emits the event.
void capture_from_shortcut(app::App& app, const std::string& mode);

// Adds the two screenshot steps of start-up (migrate the defaults, register the shortcuts);
// each failure is logged as a warning and start-up goes on.
void register_screenshot_startup(app::StartupSteps& steps);

}  // namespace halcyra::global_shortcuts
