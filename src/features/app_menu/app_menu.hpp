// The front end's own application menu: its items carried out for the calling window, and
// the project windows that "file.newWindow" opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::app {
class App;
}

namespace halcyra::app_menu {

inline constexpr const char* kNewWindowFlagScript = "window.__FERROWIND_IS_NEW_WINDOW__ = true;";
// The framework's text for an operation on a window that is gone.
inline constexpr const char* kWindowNotFoundText = "window not found";

// Carries out one menu command id for the calling window; throws CommandError with the text.
void run_menu_command(app::App& app, const std::string& calling_label, const std::string& id);

// Opens a project window labelled "main-" + a random UUID; answers the label.
std::string open_project_window(app::App& app);

// Unminimises, shows and focuses the window; "窗口不存在: " + label when there is none.
void focus_window_by_label(app::App& app, const std::string& label);

// Asks the window to close, as its close button would.
void request_close(app::App& app, const std::string& label);

// The last component of the path, or the whole text when it has none.
std::string file_name_or_path(std::string_view path);

// The native open-file dialog for one file with one filter: the chosen path, or nothing when
// the user cancels (platform/dialogs.hpp).
std::optional<std::string> pick_file(const std::string& filter_name,
                                     const std::vector<std::string>& extensions);

}  // namespace halcyra::app_menu
