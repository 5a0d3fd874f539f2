// Commands of the framework's plug-ins, named "plugin:" + plug-in + "|" + command.
#pragma once

#include "ipc/invoke.hpp"

namespace halcyra::ipc {

// Answers a plug-in command. No plug-in exposes commands to pages yet, so every such call is
// refused as the framework refused calls to an unknown plug-in.
Reply invoke_plugin(app::App& app, const Request& request);

}  // namespace halcyra::ipc
