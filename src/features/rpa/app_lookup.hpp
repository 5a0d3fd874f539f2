// Finding an installed application and asking a running one to quit, for the desktop
// application nodes. The name is only ever compared with what is found; it never becomes part
// of a command or a path that is opened.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::rpa {

// The full path of the application's program. The trimmed name, less a final ".exe" in any
// letter case (so "gedit" and "gedit.exe" look up the same), is matched against the desktop
// entries of the application folders, system-wide ones first and the user's last: an entry
// whose id is the name, else one whose program is named so; an entry that is hidden or whose
// program cannot be found is passed over. Then the program search path. Nothing found, or a
// path over 4000 characters: "没有找到应用".
std::string rpa_app_path_lookup(std::string_view name);

// Asks every process whose program is named `name` (as given, without ".exe") to quit, and does
// not wait: its windows on the display get the desktop's close request (the application may ask
// to save, delay or refuse); a process with no such window gets SIGTERM, which it may handle.
// "没有找到应用" when none runs; "退出应用失败：" + the system's text when none could be asked.
// The back end's own process is never asked.
void rpa_app_close_windows(std::string_view name);

// The desktop-entry folders in search order: "applications" in each of XDG_DATA_DIRS (default
// /usr/local/share:/usr/share), then in XDG_DATA_HOME (default ~/.local/share).
std::vector<std::filesystem::path> rpa_application_folders();

// The program of a desktop entry's Exec value (escapes and quoting undone, an "env NAME=VALUE"
// prefix passed over); empty when there is none.
std::string desktop_exec_program(std::string_view exec);

}  // namespace halcyra::rpa
