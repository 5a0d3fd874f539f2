// Commands of the framework's plug-ins and core areas, named "plugin:" + plug-in + "|" +
// command, that pages call directly once the access table granted them.
#pragma once

#include "ipc/invoke.hpp"

namespace halcyra::ipc {

// Answers a granted plug-in command. A plug-in without the command rejects with "Command
// CMD not found"; dialogs run through zenity; commands that need a native facility this back
// end has not (menus, trays, images, clipboard, window geometry) act on the window records or
// answer a text saying so.
Reply invoke_plugin(app::App& app, const Request& request);

}  // namespace halcyra::ipc
