// The process plug-in: ending the back end.
#include <signal.h>

#include "features/plugins/plugins.hpp"

namespace halcyra::plugins {

namespace {

// The process ends the way a termination request ends it: windows close, services stop.
json::Json process_exit(ipc::Call&) {
  ::raise(SIGTERM);
  return nullptr;
}

}  // namespace

void register_process_plugin(PluginTable& table) {
  table.bind("plugin:process|exit", process_exit);
}

}  // namespace halcyra::plugins
