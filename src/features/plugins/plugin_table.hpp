// The table of the framework plug-ins' commands ("plugin:" + plug-in + "|" + command). Each
// plug-in file binds its commands in its register_<plugin>_plugin, as application areas
// bind theirs into ipc::CommandTable; handlers take the same ipc::Call (args.command() is the
// plug-in's command name, window_label the calling window).
#pragma once

#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_table.hpp"

namespace halcyra::plugins {

struct PluginEntry {
  std::string name;  // "plugin:app|version"
  ipc::Handler handler;
  std::source_location bound_at;  // where the handler was bound
};

class PluginTable {
 public:
  // A name bound twice is a programming error: std::logic_error at start-up.
  void bind(std::string_view name, ipc::Handler handler,
            std::source_location where = std::source_location::current());

  // Exact byte comparison; nullptr for names not bound.
  const PluginEntry* find(std::string_view name) const;

  const std::vector<PluginEntry>& entries() const { return entries_; }

 private:
  std::vector<PluginEntry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace halcyra::plugins
