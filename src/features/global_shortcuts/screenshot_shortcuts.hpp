// The two system-wide screenshot shortcuts (rows screenshot_fullscreen and screenshot_region
// of the table shortcut_keys): their start-up migration, their registration with the
// global-shortcut plug-in, and the capture each press starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/poison_mutex.hpp"
#include "json/record.hpp"

namespace halcyra::app {
class App;
class StartupSteps;
}  // namespace halcyra::app

namespace halcyra::global_shortcuts {

inline constexpr const char* kScreenshotCapturedEvent = "screenshot-global-captured";

// The payload of kScreenshotCapturedEvent: the capture mode and the capture's answer (or
// {"success": false, "error": ...} when it failed).
struct ScreenshotCapturedPayload {
  std::string type;
  json::Json result;
};

// The canonical texts the app's latest registration run registered. Only this module's
// shortcuts are in it; others registered with the same plug-in are never touched here. Once
// a failure broke its lock it reads as empty and records nothing.
class ScreenshotShortcutRegistry {
 public:
  // The app's registry, made on first use.
  static ScreenshotShortcutRegistry& of(app::App& app);

  // Empties the list and answers what it held.
  std::vector<std::string> take();
  void record(std::vector<std::string> texts);
  std::vector<std::string> registered();

 private:
  app::PoisonMutex<std::vector<std::string>> registered_;
};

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

// The canonical texts registered by the app's latest run, in registration order.
std::vector<std::string> registered_screenshot_shortcuts(app::App& app);

// Takes a capture of that mode, brings a window forward and emits the event.
void capture_from_shortcut(app::App& app, const std::string& mode);

// Adds the two screenshot steps of start-up (migrate the defaults, register the shortcuts);
// each failure is logged as a warning and start-up goes on.
void register_screenshot_startup(app::StartupSteps& steps);

}  // namespace halcyra::global_shortcuts

HALCYRA_RECORD(halcyra::global_shortcuts::ScreenshotCapturedPayload, "ScreenshotCapturedPayload",
               field("type", &T::type), field("result", &T::result));
